// Fuzz entry for the server side of the handshake and the requests after it, as korva's adapter
// drives them: the input is everything a client sends, read by a server set up on TRAX_IN /
// TRAX_OUT descriptors inside this process (an in-memory file holding the input, /dev/null for the
// replies), so nothing can block and nothing ends the process. The first request must be an
// initialize, answered with its own region; the region also goes through the adapter's conversion
// to the tracker's box and back, and every later frame is answered with that box, as the frame
// loop does. Properties: an initialize
// carries an image path that is not empty and a polygon of at least 3 finite points, a frame
// carries a path, and the session ends after quit or the first error.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "check.h"
#include "io.h"
#include "trax.h"
#include "vot.h"

namespace {

// The reply of a frame loop whose tracker never moves: the box of the region, as four points.
korva::vot_region* answerFor(const trax_region* region) {
  const int count = trax_region_get_polygon_count(region);
  FUZZ_CHECK(count >= 3);
  korva::vot_region* received = korva::vot_region_create(count);
  for (int i = 0; i < count; ++i) {
    trax_region_get_polygon_point(region, i, &received->x[i], &received->y[i]);
    FUZZ_CHECK(std::isfinite(received->x[i]) && std::isfinite(received->y[i]));
  }
  const korva::BBox box = korva::region2bbox(korva::VOTRegion{received});
  korva::vot_region_release(&received);
  return korva::bbox2region(box).region;
}

// The answer as the adapter sends it; false when the session is over.
bool reply(trax_handle* server, const korva::vot_region* answer) {
  trax_region* polygon = trax_region_create_polygon(answer->count);
  for (int i = 0; i < answer->count; ++i) {
    trax_region_set_polygon_point(polygon, i, answer->x[i], answer->y[i]);
  }
  const bool sent = trax_server_reply(server, polygon, nullptr) == TRAX_OK;
  trax_region_release(&polygon);
  return sent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int requests = memfd_create("trax-requests", MFD_CLOEXEC);
  const int replies = open("/dev/null", O_WRONLY | O_CLOEXEC);
  FUZZ_CHECK(requests >= 0 && replies >= 0);
  FUZZ_CHECK(trax::writeAll(requests, std::string_view(reinterpret_cast<const char*>(data), size)));
  FUZZ_CHECK(lseek(requests, 0, SEEK_SET) == 0);
  unsetenv("TRAX_SOCKET");
  setenv("TRAX_IN", std::to_string(requests).c_str(), 1);
  setenv("TRAX_OUT", std::to_string(replies).c_str(), 1);

  trax_metadata* metadata =
      trax_metadata_create(TRAX_REGION_POLYGON, TRAX_IMAGE_PATH, nullptr, nullptr, nullptr);
  trax_handle* server = trax_server_setup(metadata, trax_no_log);
  trax_metadata_release(&metadata);
  FUZZ_CHECK(server != nullptr);  // the server closes both descriptors in trax_cleanup

  korva::vot_region* answer = nullptr;
  for (bool open = true; open;) {
    trax_image* image = nullptr;
    trax_region* region = nullptr;
    trax_properties* properties = trax_properties_create();
    const int request = trax_server_wait(server, &image, &region, properties);
    if (request == TRAX_INITIALIZE) {
      FUZZ_CHECK(image != nullptr && *trax_image_get_path(image) != '\0');
      korva::vot_region_release(&answer);
      answer = answerFor(region);
      open = trax_server_reply(server, region, nullptr) == TRAX_OK;
    } else if (request == TRAX_FRAME && answer != nullptr) {
      FUZZ_CHECK(image != nullptr && region == nullptr);
      open = reply(server, answer);
    } else {
      // quit, an error, or a frame before any initialize (korva's failed handshake).
      FUZZ_CHECK(request == TRAX_QUIT || request == TRAX_ERROR || request == TRAX_FRAME);
      open = false;
    }
    trax_properties_release(&properties);
    trax_region_release(&region);
    trax_image_release(&image);
  }
  korva::vot_region_release(&answer);
  trax_cleanup(&server);
  return 0;
}
