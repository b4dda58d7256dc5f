#pragma once

#include <opencv2/core.hpp>
#include <string>

namespace korva {

// Synthetic test sequences with exact ground truth: a printed card with strong straight edges
// (border frame, checkerboard, diagonal stripes, a triangle, text) moved by a known similarity over
// a cluttered background. Coordinates follow OpenCV's convention: integer (x, y) is the centre of
// pixel (column x, row y), so an image of width w spans -0.5 .. w - 0.5. Nothing here calls rand().

// Doubles in a ground-truth polygon: x1, y1, ..., x4, y4 for the target's own top-left, top-right,
// bottom-right and bottom-left corners as moved, which run clockwise on screen in every frame.
constexpr unsigned int polygonLength = 8;

// Everything that defines a sequence; the same options give the same frames and files, byte for
// byte. Frame k (0-based) is stored as the file numbered k + 1.
struct SequenceOptions {
  unsigned int seed = 1;  // fixes the background clutter and the noise; the card is always the same
  unsigned int frames = 60;
  int width = 640;
  int height = 480;
  int targetSize = 120;  // card width in pixels at scale 1; its height is 3/4 of it, rounded
  bool translate = true;
  double translationSpeed = 1.5;  // pixels per frame
  double direction = 30;          // of the translation, degrees: 0 rightwards, 90 downwards
  bool rotate = false;
  double rotationSpeed = 0.5;  // degrees per frame; positive turns clockwise on screen
  bool scale = false;
  double scaleSpeed = 0.005;  // change of ln(scale) per frame; turns back at 1.5 and 1 / 1.5
  double noise = 0;           // standard deviation of Gaussian noise per channel, grey levels
  double blur = 0;            // standard deviation of a Gaussian blur, pixels (0: none)
  double illumination = 0;    // deepest relative dimming, reached in the middle of the sequence
  bool occlusion = false;     // a bar passes over part of the target during the middle third
  bool leave = false;         // the translation runs on instead of turning back at the borders
  int jpegQuality = 95;

  // True when the options describe a sequence that can be rendered. Otherwise false, with the first
  // problem found written to *error (when error is not null). Non-finite numbers are rejected.
  // Unless leave is set, the target at its largest (and, with rotation, in every orientation) must
  // fit in the image: the motion then keeps it wholly inside.
  bool isValid(std::string* error) const;
};

// A named set of motion and effect fields, for tests and the demo that need no long option list.
struct SequencePreset {
  const char* name;
  const char* description;                  // one line, for usage texts
  void (*apply)(SequenceOptions& options);  // changes the defaults into the preset
};
extern const SequencePreset SEQUENCE_PRESETS[];
extern const unsigned int sequencePresetCount;

// Sets the motion and effect fields of options to those of the named preset, starting from the
// defaults; seed, frames, width, height, targetSize and jpegQuality keep their values. Returns
// false, changing nothing, when no preset has that name.
bool applyPreset(SequenceOptions& options, const std::string& name);

// Writes the ground-truth polygon of frame k to polygon[0..polygonLength-1]. Any k is allowed
// (frames beyond the sequence continue the motion). The options must be valid.
void groundTruth(double* polygon, const SequenceOptions& options, unsigned int k);

// Renders frame k into frame (8-bit BGR, options.width x options.height, reallocated as needed)
// and writes its ground truth to polygon[0..polygonLength-1], without touching the disk. Throws
// "invalid sequence options" (const char*) when options.isValid fails.
void renderFrame(cv::Mat& frame, double* polygon, const SequenceOptions& options, unsigned int k);

// Writes the whole sequence to folder in the VOT layout: 00000001.jpg, 00000002.jpg, ... and
// groundtruth.txt with one line x1,y1,...,x4,y4 per frame (three decimals). Creates the folder when
// missing and overwrites these files; other files in it are left alone. Returns false with the
// reason in *error (when not null) on invalid options or a failed write.
bool writeSequence(const std::string& folder, const SequenceOptions& options, std::string* error);

}  // namespace korva
