#pragma once

// Pictures of an evaluation: plots drawn by gnuplot (Debian package gnuplot-nox) from data files
// and scripts written beside the PNG, so a plot can be restyled and redrawn by hand, and overlays
// of the ground truth and every tracker's answer drawn on chosen frames with OpenCV, with a contact
// sheet of them per sequence. The ground truth is green; tracker i has colour trackerColour(i) in
// the plots and the overlays alike.
//   plots/<protocol>/<sequence>_overlap.png         overlap over frames, all trackers
//   plots/unsupervised/<sequence>_success.png        success curves, all trackers
//   plots/unsupervised/overall_success.png           success curves pooled over the sequences
//   plots/<protocol>/overall_expected_overlap.png    supervised, realtime: expected-overlap curves
//   plots/<protocol>/overall_ar.png                  supervised, realtime: accuracy-robustness
//   overlays/<protocol>/<sequence>/<frame>.jpg       chosen frames (numbered from 1)
//   overlays/<protocol>/<sequence>_sheet.png         the chosen frames side by side

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "eval.h"

namespace korva {

// One tracker's run on a sequence, for the pictures; the records belong to the caller.
struct TrackerRun {
  std::string tracker;
  const std::vector<FrameRecord>* records;
};

// BGR colour of the tracker at position i (cycling through a fixed palette).
cv::Scalar trackerColour(unsigned int i);

// Whether gnuplot can be started (searched in PATH).
bool gnuplotAvailable();

// Writes the data file and script of a plot and runs gnuplot on the script. False with the reason
// in `error` when a file cannot be written or gnuplot fails (the data and script stay).
bool plotOverlap(std::string* error, const std::string& out, Protocol protocol,
                 const std::string& sequence, const std::vector<TrackerRun>& runs);
// `curves` holds successThresholds values per tracker, `areas` the area under each.
bool plotSuccess(std::string* error, const std::string& pngPath, const std::string& title,
                 const std::vector<std::string>& trackers,
                 const std::vector<std::vector<double>>& curves, const std::vector<double>& areas);

// `curves` holds one expected-overlap curve per tracker (index j: j frames after the
// initialisation), `eao` its EAO; the interval low..high is shaded.
bool plotExpectedOverlap(std::string* error, const std::string& pngPath, const std::string& title,
                         const std::vector<std::string>& trackers,
                         const std::vector<std::vector<double>>& curves,
                         const std::vector<double>& eao, unsigned int low, unsigned int high);
// One point per tracker: x the toolkit's robustness figure, y its accuracy, both in [0, 1].
bool plotAccuracyRobustness(std::string* error, const std::string& pngPath,
                            const std::string& title, const std::vector<std::string>& trackers,
                            const std::vector<double>& robustness,
                            const std::vector<double>& accuracy);

// `count` frames spread evenly over the sequence (first and last included; all frames when the
// sequence is shorter), 0-based, ascending.
std::vector<unsigned int> overlayFrames(unsigned int frames, unsigned int count);

// Draws the ground truth and every answer on each chosen frame and writes the frames and the
// contact sheet. False with the reason when a frame cannot be read or a file cannot be written.
bool writeOverlays(std::string* error, const std::string& out, Protocol protocol,
                   const Sequence& sequence, const std::vector<TrackerRun>& runs,
                   const std::vector<unsigned int>& frames);

}  // namespace korva
