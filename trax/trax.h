#pragma once

// Server side of the TraX protocol as a C interface: the tracker announces its formats, waits for
// the client's requests and answers each with a region. The channel is chosen from the
// environment when the server is set up: TRAX_SOCKET (a TCP port on 127.0.0.1 to connect to),
// else TRAX_IN / TRAX_OUT (inherited descriptor numbers, each falling back to standard input /
// output), else standard input and output.
//
// Faults (a broken or unexpected request, end of input, a failed transport) are described in one
// line starting with "trax: " on standard error, whatever the logging set-up; the calls report
// them through their results.

#ifdef __cplusplus
extern "C" {
#endif

// Message codes, as returned by trax_server_wait.
enum {
  TRAX_ERROR = -1,  // broken message, unexpected message, closed stream, end of input
  TRAX_OK = 0,
  TRAX_HELLO = 1,
  TRAX_INITIALIZE = 2,
  TRAX_FRAME = 3,
  TRAX_QUIT = 4,
  TRAX_STATE = 5
};

// Region format bits.
enum {
  TRAX_REGION_SPECIAL = 1,  // one integer code
  TRAX_REGION_RECTANGLE = 2,
  TRAX_REGION_POLYGON = 4,
  TRAX_REGION_MASK = 8
};

// Image format bits.
enum { TRAX_IMAGE_PATH = 1, TRAX_IMAGE_URL = 2, TRAX_IMAGE_MEMORY = 4, TRAX_IMAGE_BUFFER = 8 };

typedef struct trax_handle trax_handle;
typedef struct trax_image trax_image;
typedef struct trax_region trax_region;
typedef struct trax_properties trax_properties;

// What the server announces in its hello. The strings are owned by the record (null: not sent).
typedef struct trax_metadata {
  int format_region;  // TRAX_REGION_* bits
  int format_image;   // TRAX_IMAGE_* bits
  char* tracker_name;
  char* tracker_description;
  char* tracker_family;
} trax_metadata;

// Receives every protocol line the server sends or reads (without its line end).
typedef void (*trax_logger)(const char* text, int length, void* data);

typedef struct trax_logging {
  trax_logger callback;  // null: no protocol log
  void* data;            // passed to the callback
} trax_logging;

// Logging switched off.
extern const trax_logging trax_no_log;

// A new metadata record with copies of the strings (each may be null). Release it with
// trax_metadata_release; null when out of memory.
trax_metadata* trax_metadata_create(int region_formats, int image_formats, const char* name,
                                    const char* description, const char* family);
// Frees the record and its strings and sets *metadata to null; a null record is ignored.
void trax_metadata_release(trax_metadata** metadata);

// Opens the channel chosen from the environment (see the top of this file) and sends the hello of
// a protocol version 1 server with the formats and names of `metadata`. A TRAX_SOCKET connection
// is retried for 5 s. Returns null, after a message on standard error, when the environment names
// an invalid port or descriptor, the connection fails or the hello cannot be written.
trax_handle* trax_server_setup(const trax_metadata* metadata, trax_logging log);

// Blocks for the client's next request, skipping lines without the message prefix. Returns
// TRAX_INITIALIZE (sets *image and *region: a polygon of at least 3 finite points, a rectangle
// converted to (x, y), (x+w-1, y), (x+w-1, y+h-1), (x, y+h-1)), TRAX_FRAME (sets *image) or
// TRAX_QUIT; outputs not set are null, the caller releases the rest; `properties` (may be null)
// gets the named arguments. An image path is never empty and holds no NUL byte. TRAX_ERROR for a
// null or ended session, end of input, or a request that does not parse or fit; after it or a
// quit the session has ended.
int trax_server_wait(trax_handle* server, trax_image** image, trax_region** region,
                     trax_properties* properties);

// Sends `region` (and the named arguments of `properties`, may be null) as a state message: one
// write of a line end followed by the message line, so the message starts a fresh line; standard
// output is flushed first when the replies go there. Returns TRAX_OK, or TRAX_ERROR when the
// session has ended, the write fails, or the region would be rejected by a client: a value that
// is not finite or a polygon of fewer than 3 points is refused, with a message on standard error
// and nothing written.
int trax_server_reply(trax_handle* server, const trax_region* region,
                      const trax_properties* properties);

// Ends the session: sends quit unless the client quit or the stream failed, closes the socket or
// the TRAX_IN / TRAX_OUT descriptors above 2 (never the standard streams), frees the handle and
// sets *handle to null. A null handle is ignored. Returns TRAX_OK.
int trax_cleanup(trax_handle** handle);

// The local file path of an image (a "file://" prefix already removed); null for a null image.
const char* trax_image_get_path(const trax_image* image);
// Frees the image and sets *image to null; a null image is ignored.
void trax_image_release(trax_image** image);

// A polygon of `count` points (a negative count gives 0), every coordinate 0. Release it with
// trax_region_release.
trax_region* trax_region_create_polygon(int count);
// TRAX_REGION_SPECIAL, TRAX_REGION_RECTANGLE or TRAX_REGION_POLYGON; 0 for a null region.
int trax_region_get_type(const trax_region* region);
// Number of points of a polygon; 0 for any other region and for null.
int trax_region_get_polygon_count(const trax_region* region);
// Reads point `index` of a polygon into *x and *y; an index out of range leaves them unchanged.
void trax_region_get_polygon_point(const trax_region* region, int index, float* x, float* y);
// Sets point `index` of a polygon; an index out of range is ignored.
void trax_region_set_polygon_point(trax_region* region, int index, float x, float y);
// Frees the region and sets *region to null; a null region is ignored.
void trax_region_release(trax_region** region);

// An empty set of named arguments. Release it with trax_properties_release.
trax_properties* trax_properties_create(void);
// Frees the set and sets *properties to null; a null set is ignored.
void trax_properties_release(trax_properties** properties);
// Sets `key` to `value`, replacing an earlier value of the same key. Keys are 1 to 64 letters,
// digits, '.' or '_'; other keys are ignored, since they could not be read back.
void trax_properties_set(trax_properties* properties, const char* key, const char* value);
// The value of `key`, owned by the set and valid until it changes; null when absent.
const char* trax_properties_get(const trax_properties* properties, const char* key);
// Number of keys in the set; 0 for null.
int trax_properties_count(const trax_properties* properties);

#ifdef __cplusplus
}
#endif
