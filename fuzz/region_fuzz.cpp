// Fuzz entry for the region parser. Properties of a region that parses: a client can send it
// (finite values, a count that fits the type), its text form parses back to the same type and
// count with every value within the four decimals written, and a rectangle's polygon has four
// points.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  trax::Region region;
  std::string error;
  if (!trax::parseRegion(&region, &error, text)) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(trax::isSendable(region));
  trax::Region again;
  FUZZ_CHECK(trax::parseRegion(&again, &error, trax::formatRegion(region)));
  FUZZ_CHECK(again.type == region.type);
  FUZZ_CHECK(again.values.size() == region.values.size());
  for (size_t i = 0; i < region.values.size(); ++i) {
    const double a = region.values[i];
    const double b = again.values[i];
    // Half of the last decimal written, plus the float rounding of the value read back.
    FUZZ_CHECK(std::fabs(a - b) <= 0.00005 + std::fabs(a) * 1e-7);
  }
  const trax::Region polygon = trax::rectangleToPolygon(region);
  if (region.type == TRAX_REGION_RECTANGLE) {
    FUZZ_CHECK(polygon.type == TRAX_REGION_POLYGON && polygon.values.size() == 8);
  } else {
    FUZZ_CHECK(polygon.type == region.type && polygon.values == region.values);
  }
  return 0;
}
