// A TraX server for the integration tests: the evaluation adapter with a tracker that never moves.
// It runs the frame loop the way korva does and answers every frame with the region of the last
// initialize. Before each answer it writes "path:<image path>|" to standard error (no line end),
// so tests can see what arrived.
//   --chatter  also writes an unflushed line and a fragment without line end to standard output
//              and status fragments to standard error before every answer
//   --nan      answers the first frame with a non-finite coordinate
#include <cmath>
#include <cstring>
#include <iostream>

#include "vot.h"

int main(int argc, char** argv) {
  bool chatter = false;
  bool nan = false;
  for (int i = 1; i < argc; ++i) {
    chatter = chatter || std::strcmp(argv[i], "--chatter") == 0;
    nan = nan || std::strcmp(argv[i], "--nan") == 0;
  }
  std::cout << "@@KORVA launched" << std::endl;
  korva::VOT vot;
  korva::vot_region* region = korva::vot_region_copy(vot.region());
  vot.vot_frame();  // the handshake's image, already answered
  while (const char* path = vot.vot_frame()) {
    if (*path == '\0') break;
    if (korva::vot_region* initialization = vot.vot_initialization()) {
      korva::vot_region_release(&region);
      region = initialization;
    }
    std::cerr << "path:" << path << "|";
    if (chatter) {
      std::cerr << "R1:0.5|SAr:1|";
      // Last, as writing to std::cerr would flush std::cout: only the reply may flush this.
      std::cout << "a line on standard output\nand a fragment";
    }
    if (nan) region->x[0] = std::nanf("");
    vot.vot_report(region);
  }
  korva::vot_region_release(&region);
  return 0;
}
