#pragma once

// OpenCV's own trackers (Debian's OpenCV 4.6 with the contrib tracking module) as peers for
// korva-eval: every one that needs no model file. They run in-process under the same protocols as
// a TraX tracker; each initialisation builds a fresh instance from the axis-aligned bounds of the
// region, clipped to the image and rounded to whole pixels, and each axis-aligned answer becomes a
// four-point polygon. When a peer reports that it cannot locate the target, its previous answer is
// repeated, as korva does when it rebuilds. OpenCV's random generator and rand() are reset on
// every initialisation, so a peer's answers do not depend on what ran before it in the process.
// Each run of korva-eval also gets a process of its own, so a peer that crashes inside OpenCV
// loses only that run.

#include <memory>
#include <string>
#include <vector>

#include "eval.h"

namespace korva {

// The peers' names in a fixed order: kcf, csrt, mil, mosse, medianflow, tld, boosting.
std::vector<std::string> peerNames();

// A new peer by name, or null for an unknown name.
std::unique_ptr<SequenceTracker> createPeer(const std::string& name);

}  // namespace korva
