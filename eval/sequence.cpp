/*
 * Turns dataset folders on disk into sequences whose frame list and region list match index by
 * index. findSequences expands the given paths into candidate folders, and loadTargets or
 * loadSequence picks the ground-truth file and passes it to loadWithTruth. That helper parses the
 * file line by line with parseRegionLine, lists the images, compares the two counts and decodes
 * one frame for the size. Failures come back as false plus a message, and output filled before the
 * failure is left in place.
 */
#include "sequence.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>

#include "message.h"

namespace korva {

namespace {

namespace fs = std::filesystem;

bool isSeparator(char c) { return c == ',' || c == '\t' || c == ' ' || c == '\r'; }

bool isImageFile(const fs::path& path) {
  std::string extension = path.extension().string();
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".jpg" || extension == ".jpeg" || extension == ".png" || extension == ".bmp";
}

std::vector<std::string> listFrames(const fs::path& folder) {
  std::vector<std::string> frames;
  std::error_code failure;
  // With the error code, a folder that cannot be opened yields an empty range instead of an
  // exception, so the caller sees zero frames and reports a count mismatch.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, failure)) {
    if (entry.is_regular_file(failure) && isImageFile(entry.path())) {
      frames.push_back(entry.path().string());
    }
  }
  // Directory iteration has no defined order, yet frame k is paired with region k, so the sort is
  // essential. It compares text: "10.jpg" comes before "2.jpg", so numbered names need zero
  // padding to stay in frame order.
  std::sort(frames.begin(), frames.end());
  return frames;
}

}  // namespace

Polygon rectanglePolygon(double x, double y, double w, double h) {
  // Written as !(w > 0) rather than w <= 0 so that NaN, which fails every comparison, also ends up
  // here.
  if (!(w > 0) || !(h > 0)) return Polygon();
  const trax::Region rectangle{
      TRAX_REGION_RECTANGLE,
      {static_cast<float>(x), static_cast<float>(y), static_cast<float>(w), static_cast<float>(h)}};
  const trax::Region polygon = trax::rectangleToPolygon(rectangle);
  return Polygon(polygon.values.begin(), polygon.values.end());
}

bool parseRegionLine(Polygon* polygon, std::string* error, const std::string& line) {
  polygon->clear();
  const size_t first = line.find_first_not_of(" \t\r");
  if (first != std::string::npos && line[first] == 'm') {
    *error = "masks are not supported";
    return false;
  }
  // A blank line starts at its end, skips the loop and is rejected below as having 0 values.
  size_t i = first == std::string::npos ? line.size() : first;
  while (i < line.size()) {
    const char* start = line.c_str() + i;
    char* end = nullptr;
    // strtod sets errno on a range error but never resets it, so a stale ERANGE would otherwise
    // reject a good number.
    errno = 0;
    const double value = std::strtod(start, &end);
    if (end == start || errno == ERANGE) {
      *error = end == start ? "not a number at '" + line.substr(i, 12) + "'"
                            : "value out of range at '" + line.substr(i, 12) + "'";
      return false;
    }
    polygon->push_back(value);
    i = static_cast<size_t>(end - line.c_str());
    // One field ends at a run of spaces around at most one comma or tab.
    unsigned int hard = 0;
    // Counts the commas and tabs between two numbers while skipping spaces. "1 , 2" gives hard = 1
    // and passes; "1,,2" gives 2 and "1,2," gives 1 at the end of the line, both an empty field.
    // Trailing spaces or a carriage return leave hard at 0.
    while (i < line.size() && isSeparator(line[i])) {
      hard += line[i] == ',' || line[i] == '\t' ? 1 : 0;
      ++i;
    }
    if (hard > 1 || (hard == 1 && i == line.size())) {
      *error = "empty field";
      return false;
    }
    // No separator was consumed after the number although text remains: "12abc" parses as 12 and
    // stops at 'a'.
    if (i < line.size() && i == static_cast<size_t>(end - line.c_str())) {
      *error = "not a number at '" + line.substr(i, 12) + "'";
      return false;
    }
  }
  const size_t n = polygon->size();
  if (n == 4) {
    // r refers to the vector being assigned, which works because the four values are copied into
    // the parameters before the result replaces it.
    const Polygon& r = *polygon;
    *polygon = rectanglePolygon(r[0], r[1], r[2], r[3]);
    return true;
  }
  if (n >= 6 && n % 2 == 0) return true;
  *error = std::to_string(n) + " values (a region has 4 or an even number of at least 6)";
  return false;
}

namespace {

// OTB's ground truth of target `target` (from 1) of a folder with several:
// groundtruth_rect.<target>.txt.
fs::path targetTruth(const fs::path& root, unsigned int target) {
  return root / ("groundtruth_rect." + std::to_string(target) + ".txt");
}

// Reads the sequence of `folder` with the ground truth of `truthFile` and the frames of
// `frameFolder` (see loadSequence).
bool loadWithTruth(Sequence* sequence, std::string* error, const std::string& folder,
                   const fs::path& truthFile, const fs::path& frameFolder) {
  std::ifstream file(truthFile);
  if (!file) {
    *error = truthFile.string() + ": cannot be opened";
    return false;
  }
  sequence->groundTruth.clear();
  std::vector<std::string> lines;
  // getline removes only the newline, so files with CRLF endings keep a '\r' that the parser
  // treats as a separator.
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  // Blank lines at the end are a common artefact of writers; blank lines inside are an error.
  while (!lines.empty() && lines.back().find_first_not_of(" \t\r") == std::string::npos) {
    lines.pop_back();
  }
  for (size_t k = 0; k < lines.size(); ++k) {
    Polygon polygon;
    std::string why;
    if (!parseRegionLine(&polygon, &why, lines[k])) {
      *error = truthFile.string() + " line " + std::to_string(k + 1) + ": " + why;
      return false;
    }
    // An empty polygon is stored as well; skipping it would shift all later regions against their
    // frames.
    sequence->groundTruth.push_back(polygon);
  }
  sequence->frames = listFrames(frameFolder);
  if (sequence->groundTruth.empty()) {
    *error = truthFile.string() + ": no regions";
    return false;
  }
  // Together with the check for no regions above, equal counts guarantee that frames[0] exists
  // below.
  if (sequence->frames.size() != sequence->groundTruth.size()) {
    *error = folder + ": " + std::to_string(sequence->frames.size()) + " frames in " +
             frameFolder.string() + " but " + std::to_string(sequence->groundTruth.size()) +
             " ground-truth regions in " + truthFile.filename().string();
    return false;
  }
  const cv::Mat first = cv::imread(sequence->frames[0], cv::IMREAD_COLOR);
  if (first.empty()) {
    *error = sequence->frames[0] + ": cannot be read as an image";
    return false;
  }
  sequence->width = first.cols;
  sequence->height = first.rows;
  return true;
}

std::string folderName(const fs::path& root) {
  // A path with a trailing slash has an empty filename: "data/car/" takes "car" from its parent
  // path, the same name "data/car" gives.
  return root.filename().empty() ? root.parent_path().filename().string()
                                 : root.filename().string();
}

}  // namespace

bool isSequenceFolder(const std::string& folder) {
  std::error_code failure;
  const fs::path root(folder);
  // A folder with only numbered target files also counts here, but loadSequence does not accept
  // one; loadTargets does.
  return fs::is_regular_file(root / "groundtruth.txt", failure) ||
         fs::is_regular_file(root / "groundtruth_rect.txt", failure) ||
         fs::is_regular_file(targetTruth(root, 1), failure);
}

bool loadSequence(Sequence* sequence, std::string* error, const std::string& folder) {
  const fs::path root(folder);
  sequence->folder = folder;
  sequence->name = folderName(root);
  std::error_code failure;
  if (!fs::is_directory(root, failure)) {
    *error = folder + ": not a folder";
    return false;
  }
  // The order of these checks sets the precedence: groundtruth.txt wins when both files are
  // present.
  if (fs::is_regular_file(root / "groundtruth.txt", failure)) {
    const fs::path frames = fs::is_directory(root / "color", failure) ? root / "color" : root;
    return loadWithTruth(sequence, error, folder, root / "groundtruth.txt", frames);
  }
  if (fs::is_regular_file(root / "groundtruth_rect.txt", failure)) {
    return loadWithTruth(sequence, error, folder, root / "groundtruth_rect.txt", root / "img");
  }
  *error = folder + ": no groundtruth.txt (VOT layout) or groundtruth_rect.txt (OTB layout)";
  return false;
}

bool loadTargets(std::vector<Sequence>* sequences, std::string* error, const std::string& folder) {
  sequences->clear();
  const fs::path root(folder);
  std::error_code failure;
  // A single ground-truth file takes precedence over numbered ones. A folder with none of them
  // also goes to loadSequence, which supplies the error message.
  if (fs::is_regular_file(root / "groundtruth.txt", failure) ||
      fs::is_regular_file(root / "groundtruth_rect.txt", failure) ||
      !fs::is_regular_file(targetTruth(root, 1), failure)) {
    sequences->emplace_back();
    return loadSequence(&sequences->back(), error, folder);
  }
  // Targets must be numbered without gaps: with files 1, 2 and 4, the loop ends at 3 and returns
  // two sequences.
  for (unsigned int target = 1; fs::is_regular_file(targetTruth(root, target), failure); ++target) {
    Sequence sequence;
    sequence.folder = folder;
    sequence.name = folderName(root) + "-" + std::to_string(target);
    // All targets share the frames in img, so each target file needs one region per image there.
    // On failure, targets loaded earlier remain in the vector.
    if (!loadWithTruth(&sequence, error, folder, targetTruth(root, target), root / "img")) {
      return false;
    }
    sequences->push_back(sequence);
  }
  return true;
}

std::vector<std::string> findSequences(const std::vector<std::string>& paths) {
  std::vector<std::string> folders;
  for (const std::string& path : paths) {
    std::error_code failure;
    if (!fs::is_directory(path, failure) || isSequenceFolder(path)) {
      folders.push_back(path);
      continue;
    }
    // Looks one level down only, and skips plain files lying beside the subfolders.
    for (const fs::directory_entry& entry : fs::directory_iterator(path, failure)) {
      if (entry.is_directory(failure)) folders.push_back(entry.path().string());
    }
  }
  const auto name = [](const std::string& p) {
    const fs::path path(p);
    return path.filename().empty() ? path.parent_path().filename().string()
                                   : path.filename().string();
  };
  // The path breaks ties between equal names, such as "a/car" and "b/car", so the order does not
  // depend on directory iteration.
  std::sort(folders.begin(), folders.end(), [&name](const std::string& a, const std::string& b) {
    const std::string na = name(a), nb = name(b);
    return na != nb ? na < nb : a < b;
  });
  return folders;
}

}  // namespace korva
