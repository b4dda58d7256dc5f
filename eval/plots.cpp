/*
 * Turns evaluation results into pictures by two routes. The plot functions build a table and a
 * gnuplot script as strings and hand both to drawPlot, which writes them beside the PNG and runs
 * gnuplot as a child process; writeOverlays draws on the frames with OpenCV and needs no gnuplot.
 * A tracker is known by its position in the list passed in, which picks its colour and its place
 * in the data, so callers must keep one tracker order for the colours to agree. Absent values
 * travel as the text nan, which the shared script header declares as missing.
 */
#include "plots.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "results.h"

extern char** environ;

namespace korva {

namespace {

namespace fs = std::filesystem;

// BGR; distinct on photographs and on white plot backgrounds.
const cv::Scalar PALETTE[] = {{0, 0, 230},   {230, 110, 0},  {0, 150, 255},  {200, 0, 200},
                              {160, 160, 0}, {0, 190, 190},  {40, 100, 170}, {160, 60, 130},
                              {90, 90, 90},  {255, 160, 160}};
const cv::Scalar GROUND_TRUTH(0, 200, 0);

// A gnuplot colour literal of a BGR colour.
std::string gnuplotColour(const cv::Scalar& bgr) {
  // Seven characters and the terminator fit for channels 0 to 255. The Scalar holds blue first and
  // gnuplot wants red first, hence the reversed indices: (0, 0, 230) becomes #e60000.
  char text[16];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<int>(bgr[2]),
                static_cast<int>(bgr[1]), static_cast<int>(bgr[0]));
  return text;
}

// A single-quoted gnuplot string (a quote inside is doubled).
std::string quoted(const std::string& text) {
  // Gnuplot does not interpret backslashes inside single quotes, so the quote is the one character
  // that needs care: it's becomes 'it''s'.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

// Runs a program with its arguments (searched in PATH) and waits for it; returns its exit status,
// or -1 when it could not be started or did not exit normally.
int runProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // gnuplot's own chatter would break up the progress bar; its errors still reach the caller.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // posix_spawnp returns the error number itself and need not set errno. A program that cannot be
  // executed may show up here or as the child's exit status 127; callers that compare with 0 treat
  // both as failure.
  const int started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return -1;
  int status = 0;
  // A signal handler can interrupt the wait. Without the retry the exit status would be lost and
  // the child left as a zombie.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// With noenhanced an underscore in a sequence or tracker name is printed as it is instead of
// starting a subscript. These settings come first in the script, so a plot's own part can replace
// them, as plotAccuracyRobustness does with the terminal.
const char* PLOT_HEADER =
    "set terminal pngcairo size 1000,420 font 'sans,10' noenhanced\n"
    "set datafile missing 'nan'\n"
    "set key outside right top\n"
    "set grid\n";

// Derives both helper paths from the PNG's stem: a/b.png gets a/b.dat and a/b.gp, so two plots in
// one folder need different stems. The caller's script refers to the table through the gnuplot
// variable data, which is set just before it.
bool drawPlot(std::string* error, const std::string& pngPath, const std::string& data,
              const std::string& script) {
  const fs::path png = fs::absolute(pngPath);
  const std::string dataPath = png.parent_path() / (png.stem().string() + ".dat");
  const std::string scriptPath = png.parent_path() / (png.stem().string() + ".gp");
  const std::string full = std::string(PLOT_HEADER) + "set output " + quoted(png.string()) + "\n" +
                           "data = " + quoted(dataPath) + "\n" + script;
  if (!writeTextFile(error, dataPath, data) || !writeTextFile(error, scriptPath, full))
    return false;
  if (runProgram({"gnuplot", scriptPath}) != 0) {
    *error = "gnuplot failed on " + scriptPath;
    return false;
  }
  return true;
}

// Corners of a polygon for cv::polylines with 4 fractional bits.
std::vector<cv::Point> drawable(const Polygon& p) {
  // Has to match the shift of 4 that drawRegion passes to cv::polylines. A coordinate of 10.3
  // becomes lround(164.8) = 165, which is drawn at 165 / 16 = 10.3125.
  constexpr double fraction = 16;  // 1 << 4
  std::vector<cv::Point> points;
  for (size_t i = 0; i + 1 < p.size(); i += 2) {
    points.emplace_back(static_cast<int>(std::lround(p[i] * fraction)),
                        static_cast<int>(std::lround(p[i + 1] * fraction)));
  }
  return points;
}

void drawRegion(cv::Mat& image, const Polygon& p, const cv::Scalar& colour, int thickness) {
  // One unusable coordinate drops the whole polygon. The limit also keeps the fixed-point values
  // in range: 1e6 times 16 is 1.6e7, well inside an int.
  for (double v : p) {
    if (!std::isfinite(v) || std::fabs(v) > 1e6) return;
  }
  if (p.size() < 6) return;
  const std::vector<std::vector<cv::Point>> contours{drawable(p)};
  cv::polylines(image, contours, true, colour, thickness, cv::LINE_AA, 4);
}

// Width of the legend panel beside a frame of `cols` pixels.
int legendWidth(int cols) { return std::max(140, cols / 5); }

// The frame with a black panel on its right holding the legend: the title, "ground truth" and the
// tracker names in their colours. The panel never hides a part of the frame.
cv::Mat withLegend(const cv::Mat& image, const std::vector<TrackerRun>& runs,
                   const std::string& title) {
  const int width = legendWidth(image.cols);
  cv::Mat canvas(image.rows, image.cols + width, CV_8UC3, cv::Scalar(0, 0, 0));
  image.copyTo(canvas(cv::Rect(0, 0, image.cols, image.rows)));
  // FONT_HERSHEY_SIMPLEX is about 20 px a character at scale 1: 12 characters fill the panel.
  const double scale = (width - 12) / 240.0;
  const int lineHeight = static_cast<int>(32 * scale) + 2;
  int y = lineHeight;
  // putText takes the baseline, the lower left corner of the text, which is why y starts one line
  // down. Each call moves y on, so the order of the calls is the order on the panel.
  const auto text = [&](const std::string& line, const cv::Scalar& colour) {
    cv::putText(canvas, line, cv::Point(image.cols + 6, y), cv::FONT_HERSHEY_SIMPLEX, scale, colour,
                1, cv::LINE_AA);
    y += lineHeight;
  };
  text(title, cv::Scalar(255, 255, 255));
  text("ground truth", GROUND_TRUTH);
  for (unsigned int i = 0; i < runs.size(); ++i) text(runs[i].tracker, trackerColour(i));
  return canvas;
}

}  // namespace

// The palette has ten entries, so tracker 10 gets the colour of tracker 0 again.
cv::Scalar trackerColour(unsigned int i) { return PALETTE[i % std::size(PALETTE)]; }

bool gnuplotAvailable() { return runProgram({"gnuplot", "-e", "exit"}) == 0; }

bool plotOverlap(std::string* error, const std::string& out, Protocol protocol,
                 const std::string& sequence, const std::vector<TrackerRun>& runs) {
  const bool supervised = protocol == Protocol::supervised;
  size_t frames = 0;
  for (const TrackerRun& run : runs) frames = std::max(frames, run.records->size());
  // Per tracker an overlap column and, supervised, a failure column (0 on a failure).
  std::string data = "# frame";
  for (const TrackerRun& run : runs) data += " " + run.tracker + (supervised ? " failure" : "");
  data += "\n";
  for (size_t k = 0; k < frames; ++k) {
    data += std::to_string(k + 1);
    for (const TrackerRun& run : runs) {
      const bool has = k < run.records->size();
      const FrameRecord* r = has ? &(*run.records)[k] : nullptr;
      data += " " + (has && !std::isnan(r->overlap) ? number(r->overlap) : "nan");
      if (supervised) data += has && r->status == FrameStatus::failed ? " 0" : " nan";
    }
    data += "\n";
  }
  const std::string title = sequence + ": overlap per frame (" + protocolName(protocol) +
                            (supervised ? "; triangles mark failures)" : ")");
  // The upper bound of at least 2 keeps the x range from shrinking to a single point when there is
  // one frame or none.
  std::string script = "set title " + quoted(title) +
                       "\nset xlabel 'frame'\nset ylabel 'overlap'\nset yrange [0:1.05]\n"
                       "set xrange [1:" +
                       std::to_string(std::max<size_t>(frames, 2)) + "]\nplot ";
  for (unsigned int i = 0; i < runs.size(); ++i) {
    const std::string colour = quoted(gnuplotColour(trackerColour(i)));
    // Column 1 is the frame number. Tracker 1 has its overlap in column 2 + 2 = 4 when supervised,
    // with failures in column 5, and in column 3 otherwise.
    const unsigned int column = supervised ? 2 + 2 * i : 2 + i;
    script += (i ? ", \\\n     " : "") + std::string("data using 1:") + std::to_string(column) +
              " with lines lw 1.5 lc rgb " + colour + " title " + quoted(runs[i].tracker);
    const bool failed =
        std::any_of(runs[i].records->begin(), runs[i].records->end(),
                    [](const FrameRecord& r) { return r.status == FrameStatus::failed; });
    if (failed) {
      script += ", \\\n     data using 1:" + std::to_string(column + 1) +
                " with points pt 9 ps 1.5 lc rgb " + colour + " notitle";
    }
  }
  script += "\n";
  const std::string png =
      (fs::path(out) / "plots" / protocolName(protocol) / (sequence + "_overlap.png")).string();
  return drawPlot(error, png, data, script);
}

// Writes one row per threshold and one column per tracker, in the order of trackers. curves and
// areas are indexed by the same position, and curve[t] is read without a check, so a curve with
// fewer than successThresholds values must not be passed.
bool plotSuccess(std::string* error, const std::string& pngPath, const std::string& title,
                 const std::vector<std::string>& trackers,
                 const std::vector<std::vector<double>>& curves, const std::vector<double>& areas) {
  std::string data = "# threshold";
  for (const std::string& t : trackers) data += " " + t;
  data += "\n";
  for (unsigned int t = 0; t < successThresholds; ++t) {
    data += number(static_cast<double>(t) / (successThresholds - 1));
    for (const std::vector<double>& curve : curves) data += " " + number(curve[t]);
    data += "\n";
  }
  std::string script = "set title " + quoted(title) +
                       "\nset xlabel 'overlap threshold'\nset ylabel 'success rate'\n"
                       "set xrange [0:1]\nset yrange [0:1.05]\nplot ";
  for (unsigned int i = 0; i < trackers.size(); ++i) {
    char label[32];
    std::snprintf(label, sizeof label, " [%.3f]", areas[i]);
    script += (i ? ", \\\n     " : "") + std::string("data using 1:") + std::to_string(2 + i) +
              " with linespoints lw 2 pt 7 ps 0.6 lc rgb " +
              quoted(gnuplotColour(trackerColour(i))) + " title " + quoted(trackers[i] + label);
  }
  script += "\n";
  return drawPlot(error, pngPath, data, script);
}

bool plotExpectedOverlap(std::string* error, const std::string& pngPath, const std::string& title,
                         const std::vector<std::string>& trackers,
                         const std::vector<std::vector<double>>& curves,
                         const std::vector<double>& eao, unsigned int low, unsigned int high) {
  size_t longest = 0;
  for (const std::vector<double>& curve : curves) longest = std::max(longest, curve.size());
  std::string data = "# frames";
  for (const std::string& t : trackers) data += " " + t;
  data += "\n";
  // Curves may differ in length. The longest sets the rows, and a curve that has ended contributes
  // nan, so its line stops instead of falling to zero.
  for (size_t j = 0; j < longest; ++j) {
    data += std::to_string(j);
    for (const std::vector<double>& curve : curves) {
      data += " " + (j < curve.size() ? number(curve[j]) : std::string("nan"));
    }
    data += "\n";
  }
  // The shaded interval uses data units for x and graph units, 0 to 1 over the plot's height, for
  // y, so it fills the full height whatever the y range. Drawn behind, it does not cover the
  // curves.
  std::string script = "set title " + quoted(title) +
                       "\nset xlabel 'frames tracked after an initialisation'\n"
                       "set ylabel 'expected average overlap'\nset yrange [0:1.05]\n"
                       "set object 1 rect from " +
                       std::to_string(low) + ", graph 0 to " + std::to_string(high) +
                       ", graph 1 behind fc rgb '#e8e8e8' fs solid noborder\nplot ";
  for (unsigned int i = 0; i < trackers.size(); ++i) {
    char label[32];
    std::snprintf(label, sizeof label, " [%.3f]", eao[i]);
    script += (i ? ", \\\n     " : "") + std::string("data using 1:") + std::to_string(2 + i) +
              " with lines lw 2 lc rgb " + quoted(gnuplotColour(trackerColour(i))) + " title " +
              quoted(trackers[i] + label);
  }
  return drawPlot(error, pngPath, data, script + "\n");
}

bool plotAccuracyRobustness(std::string* error, const std::string& pngPath,
                            const std::string& title, const std::vector<std::string>& trackers,
                            const std::vector<double>& robustness,
                            const std::vector<double>& accuracy) {
  std::string data = "# robustness accuracy\n";
  for (size_t i = 0; i < trackers.size(); ++i) {
    // The first newline ends the row and two blank lines follow. Gnuplot counts such blocks as
    // index 0, 1 and so on, which lets each tracker's single point have its own colour and title.
    data += number(robustness[i]) + " " + number(accuracy[i]) + "\n\n\n";
  }
  std::string script =
      "set terminal pngcairo size 560,500 font 'sans,10' noenhanced\nset output " +
      quoted(fs::absolute(pngPath).string()) + "\nset title " + quoted(title) +
      "\nset xlabel 'robustness exp(-30 failures / frames)'\nset ylabel 'accuracy'\n"
      "set xrange [0:1.02]\nset yrange [0:1.02]\nset size square\nplot ";
  for (unsigned int i = 0; i < trackers.size(); ++i) {
    script += (i ? ", \\\n     " : "") + std::string("data index ") + std::to_string(i) +
              " using 1:2 with points pt 7 ps 1.6 lc rgb " +
              quoted(gnuplotColour(trackerColour(i))) + " title " + quoted(trackers[i]);
  }
  return drawPlot(error, pngPath, data, script + "\n");
}

std::vector<unsigned int> overlayFrames(unsigned int frames, unsigned int count) {
  std::vector<unsigned int> chosen;
  if (frames == 0 || count == 0) return chosen;
  // A count of 1 gives frame 0 and is handled here because the spacing below divides by count - 1.
  if (count >= frames || count == 1) {
    for (unsigned int k = 0; k < frames && k < std::max(count, 1u); ++k) chosen.push_back(k);
    return chosen;
  }
  // Since count is below frames, the steps are longer than 1 and rounding cannot give the same
  // frame twice: 4 of 11 frames are 0, 3, 7 and 10.
  for (unsigned int i = 0; i < count; ++i) {
    chosen.push_back(static_cast<unsigned int>(
        std::lround(static_cast<double>(i) * (frames - 1) / (count - 1))));
  }
  return chosen;
}

// Draws the answers, then the ground truth, then adds the legend, saves the frame and keeps a
// shrunken copy for the contact sheet. Every index in frames must be valid for sequence.frames and
// sequence.groundTruth. The first failure ends the call and leaves the images already written.
bool writeOverlays(std::string* error, const std::string& out, Protocol protocol,
                   const Sequence& sequence, const std::vector<TrackerRun>& runs,
                   const std::vector<unsigned int>& frames) {
  constexpr int sheetColumns = 4;
  constexpr int tileWidth = 360;
  const fs::path folder = fs::path(out) / "overlays" / protocolName(protocol);
  const int canvasWidth = std::max(1, sequence.width + legendWidth(sequence.width));
  // Computed once from the sequence's size so that the tiles fit one grid. A 640 by 480 sequence
  // has a 780-pixel canvas and tiles 480 * 360 / 780 = 221 high.
  const int tileHeight = std::max(1, sequence.height * tileWidth / canvasWidth);
  std::vector<cv::Mat> tiles;
  for (unsigned int k : frames) {
    cv::Mat image = cv::imread(sequence.frames[k], cv::IMREAD_COLOR);
    if (image.empty()) {
      *error = sequence.frames[k] + ": cannot be read as an image";
      return false;
    }
    const int thickness = std::max(1, image.cols / 320);
    for (unsigned int i = 0; i < runs.size(); ++i) {
      if (k < runs[i].records->size()) {
        drawRegion(image, (*runs[i].records)[k].answer, trackerColour(i), thickness);
      }
    }
    // Last, so that the answers never hide it.
    drawRegion(image, sequence.groundTruth[k], GROUND_TRUTH, thickness);
    image = withLegend(image, runs, "#" + std::to_string(k + 1));
    char name[32];
    std::snprintf(name, sizeof name, "%08u.jpg", k + 1);
    const fs::path path = folder / sequence.name / name;
    std::error_code failure;
    fs::create_directories(path.parent_path(), failure);
    if (!cv::imwrite(path.string(), image, {cv::IMWRITE_JPEG_QUALITY, 90})) {
      *error = path.string() + ": cannot be written";
      return false;
    }
    cv::Mat tile;
    cv::resize(image, tile, cv::Size(tileWidth, tileHeight), 0, 0, cv::INTER_AREA);
    tiles.push_back(tile);
  }
  if (tiles.empty()) return true;
  // Rounds up: 5 tiles give (5 + 3) / 4 = 2 rows. Cells without a tile stay black.
  const int rows = (static_cast<int>(tiles.size()) + sheetColumns - 1) / sheetColumns;
  const int columns = std::min(sheetColumns, static_cast<int>(tiles.size()));
  cv::Mat sheet(rows * tileHeight, columns * tileWidth, CV_8UC3, cv::Scalar(0, 0, 0));
  for (size_t i = 0; i < tiles.size(); ++i) {
    const int r = static_cast<int>(i) / sheetColumns, c = static_cast<int>(i) % sheetColumns;
    tiles[i].copyTo(sheet(cv::Rect(c * tileWidth, r * tileHeight, tileWidth, tileHeight)));
  }
  const fs::path sheetPath = folder / (sequence.name + "_sheet.png");
  if (!cv::imwrite(sheetPath.string(), sheet)) {
    *error = sheetPath.string() + ": cannot be written";
    return false;
  }
  return true;
}

}  // namespace korva
