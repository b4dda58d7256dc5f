// A scripted TraX tracker for the evaluation tests: a server on our trax library that answers
// every request from a prepared list. Usage: fake_tracker SCRIPT, where each line of SCRIPT is
//   N x1,y1,...,xn,yn   answer this polygon for frame N (the number in the image file's name)
//   N exit S            exit with status S when frame N is requested, without answering
//   N hang              never answer frame N
//   N signal S          raise signal S when frame N is requested
//   N jitter            answer the last initialisation's region moved by 0.1 pixel times the
//                       number of processes run on this script so far, counted in SCRIPT.runs (a
//                       tracker that is not repeatable)
// A frame without a line is answered with the region of the last initialisation. Before each
// answer it writes "init:N|" or "frame:N|" to standard error, so tests see which requests came.

#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "trax.h"

namespace {

struct Step {
  std::string action;  // "answer", "exit", "hang" or "jitter"
  std::vector<float> values;
  int status = 0;
};

// The frame number in an image path: the digits of its file name.
int frameNumber(const char* path) {
  std::string name(path);
  name = name.substr(name.find_last_of('/') + 1);
  std::string digits;
  for (char c : name) {
    if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
  }
  return digits.empty() ? 0 : std::atoi(digits.c_str());
}

std::map<int, Step> readScript(const char* path) {
  std::map<int, Step> script;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    std::istringstream words(line);
    int frame = 0;
    std::string what;
    if (!(words >> frame >> what)) continue;
    Step step;
    if (what == "exit" || what == "signal") {
      step.action = what;
      words >> step.status;
    } else if (what == "hang" || what == "jitter") {
      step.action = what;
    } else {
      step.action = "answer";
      std::istringstream values(what);
      for (std::string v; std::getline(values, v, ',');) step.values.push_back(std::stof(v));
    }
    script[frame] = step;
  }
  return script;
}

// The number in `path` (0 when there is none) plus one, written back and returned.
int countRun(const std::string& path) {
  int runs = 0;
  std::ifstream(path) >> runs;
  std::ofstream(path) << ++runs;
  return runs;
}

trax_region* polygon(const std::vector<float>& values) {
  const int n = static_cast<int>(values.size() / 2);
  trax_region* region = trax_region_create_polygon(n);
  for (int i = 0; i < n; ++i)
    trax_region_set_polygon_point(region, i, values[2 * i], values[2 * i + 1]);
  return region;
}

std::vector<float> pointsOf(const trax_region* region) {
  std::vector<float> values;
  for (int i = 0; i < trax_region_get_polygon_count(region); ++i) {
    float x = 0, y = 0;
    trax_region_get_polygon_point(region, i, &x, &y);
    values.push_back(x);
    values.push_back(y);
  }
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fake_tracker SCRIPT\n";
    return 2;
  }
  const std::map<int, Step> script = readScript(argv[1]);
  const int run = countRun(std::string(argv[1]) + ".runs");
  trax_metadata* metadata =
      trax_metadata_create(TRAX_REGION_POLYGON, TRAX_IMAGE_PATH, "fake", nullptr, nullptr);
  trax_handle* handle = trax_server_setup(metadata, trax_no_log);
  trax_metadata_release(&metadata);
  if (!handle) return 1;
  std::vector<float> initial;
  for (;;) {
    trax_image* image = nullptr;
    trax_region* region = nullptr;
    const int request = trax_server_wait(handle, &image, &region, nullptr);
    if (request != TRAX_INITIALIZE && request != TRAX_FRAME) break;
    const int frame = frameNumber(trax_image_get_path(image));
    trax_image_release(&image);
    if (request == TRAX_INITIALIZE) initial = pointsOf(region);
    trax_region_release(&region);
    std::cerr << (request == TRAX_INITIALIZE ? "init:" : "frame:") << frame << "|" << std::flush;
    const auto step = script.find(frame);
    std::vector<float> answer = initial;
    if (step != script.end()) {
      if (step->second.action == "exit") std::_Exit(step->second.status);
      if (step->second.action == "signal") std::raise(step->second.status);
      if (step->second.action == "hang") {
        for (;;) pause();
      }
      if (step->second.action == "jitter") {
        const float shift = 0.1f * static_cast<float>(run);
        for (size_t i = 0; i < answer.size(); i += 2) answer[i] += shift;
      } else if (request == TRAX_FRAME) {
        answer = step->second.values;
      }
    }
    trax_region* reply = polygon(answer);
    trax_server_reply(handle, reply, nullptr);
    trax_region_release(&reply);
  }
  trax_cleanup(&handle);
  return 0;
}
