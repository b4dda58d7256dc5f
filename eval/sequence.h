#pragma once

// Sequences with ground truth as evaluation datasets store them, for korva-eval:
//   VOT layout: frames (00000001.jpg, ...) in the folder itself or in color/, and groundtruth.txt
//               with one region per frame, a polygon x1,y1,...,xn,yn or a rectangle x,y,w,h;
//   OTB layout: frames in img/ and groundtruth_rect.txt with one rectangle x,y,w,h per frame,
//               the numbers separated by commas, tabs or spaces; a folder with several targets
//               has groundtruth_rect.1.txt, groundtruth_rect.2.txt, ... instead, one per target.
// Both files accept any of these separators. A rectangle becomes a polygon as TraX converts it
// (rectanglePolygon), the same conversion that the trackers' rectangle answers get. A line of NaN
// values (or an empty rectangle such as 0,0,0,0) marks a frame without a region, which is kept and
// not scored.

#include <string>
#include <vector>

namespace korva {

// A region as x0, y0, x1, y1, ... pairs of doubles.
using Polygon = std::vector<double>;

struct Sequence {
  std::string name;                  // the folder's own name
  std::string folder;                // as given
  std::vector<std::string> frames;   // image paths in frame order
  std::vector<Polygon> groundTruth;  // one per frame
  int width = 0;                     // of the first frame, pixels
  int height = 0;
};

// The polygon of the rectangle x, y, w, h as the TraX client sends it to a polygon-only tracker:
// (x, y), (x+w-1, y), (x+w-1, y+h-1), (x, y+h-1), in float arithmetic, so that a whole-number
// rectangle covers its w x h pixels on the toolkit's raster. Used for every rectangle korva-eval
// meets: ground truth, tracker answers and the peers' boxes. A width or height that is not
// positive (OTB's 0,0,0,0 for an absent target, NaN) gives no region: an empty polygon.
Polygon rectanglePolygon(double x, double y, double w, double h);

// Parses one ground-truth line into `polygon`: 4 numbers are a rectangle (converted as above), an
// even count of at least 6 a polygon. Separators are commas, tabs and spaces, runs of them and
// surrounding spaces included; "nan" is a number. Returns false with the reason in `error` for
// any other count, an empty field, text that is not a number, or a VOT mask line ("m...").
bool parseRegionLine(Polygon* polygon, std::string* error, const std::string& line);

// Reads the sequence in `folder` (layout detected from the ground-truth file present), lists its
// frames (.jpg, .jpeg, .png, .bmp in any case, sorted by name) and reads the first frame for the
// image size. Returns false with a one-line reason in `error` (which names the file and line) when
// no ground-truth file exists, a line does not parse, the frame and ground-truth counts differ,
// there are no frames or the first frame cannot be read; `sequence` is then unspecified.
bool loadSequence(Sequence* sequence, std::string* error, const std::string& folder);

// The sequences of `folder`: the one of loadSequence, or for an OTB folder with several targets
// one per target, named <folder>-1, <folder>-2, ... as OTB names them. False with the reason of
// the first that cannot be read.
bool loadTargets(std::vector<Sequence>* sequences, std::string* error, const std::string& folder);

// Whether `folder` holds a ground-truth file of either layout.
bool isSequenceFolder(const std::string& folder);

// The sequence folders named by `paths`: a sequence folder stands for itself, any other folder for
// its subfolders (each a candidate sequence, so that an unreadable one is reported rather than
// silently passed over). The result is sorted by folder name, then path; paths that are not
// folders are returned as they are, for loadSequence to reject.
std::vector<std::string> findSequences(const std::vector<std::string>& paths);

}  // namespace korva
