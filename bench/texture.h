#pragma once

#include <opencv2/imgproc.hpp>

namespace korva_bench {

// Fills the 8-bit colour `canvas` with a blurred noise background and `shapes` filled circles and
// rotated rectangles of random colour, all drawn from `rng`, so that a fixed seed gives every run
// the same edge content.
inline void drawTexturedShapes(cv::Mat& canvas, cv::RNG& rng, int shapes) {
  rng.fill(canvas, cv::RNG::UNIFORM, cv::Scalar::all(60), cv::Scalar::all(110));
  cv::GaussianBlur(canvas, canvas, cv::Size(5, 5), 1.5);
  for (int i = 0; i < shapes; ++i) {
    const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
    const cv::Point centre(rng.uniform(0, canvas.cols), rng.uniform(0, canvas.rows));
    if (i % 2 == 0) {
      cv::circle(canvas, centre, rng.uniform(5, 60), colour, cv::FILLED);
    } else {
      const cv::RotatedRect r(centre, cv::Size2f(rng.uniform(10.f, 120.f), rng.uniform(10.f, 80.f)),
                              rng.uniform(0.f, 180.f));
      cv::Point2f c[4];
      r.points(c);
      const cv::Point corners[4] = {c[0], c[1], c[2], c[3]};
      cv::fillConvexPoly(canvas, corners, 4, colour);
    }
  }
}

}  // namespace korva_bench
