// korva-eval: runs TraX trackers (korva by default) and OpenCV's trackers on sequences, scores
// them under the supervised and unsupervised protocols and writes tables, results, plots and
// overlays; or merges the output folders of shards. Exit statuses are listed in driver.h.

#include <iostream>

#include "driver.h"

int main(int argc, char** argv) {
  korva::EvalOptions options;
  korva::EvalRequest request = korva::EvalRequest::run;
  std::string error;
  if (!korva::parseEvalOptions(&options, &request, &error, argc, argv, KORVA_DEFAULT_TRACKER)) {
    std::cerr << "korva-eval: " << error << " (try --help)\n";
    return 2;
  }
  if (request == korva::EvalRequest::help) {
    std::cout << korva::evalUsage(KORVA_DEFAULT_TRACKER);
    return 0;
  }
  if (request == korva::EvalRequest::version) {
    std::cout << "korva-eval " << KORVA_VERSION << "\n";
    return 0;
  }
  return options.merge ? korva::runMerge(options) : korva::runEvaluation(options);
}
