/* The part of the CLAP 1.2.8 C ABI that the frame, the host kit and the tests use,
 * declared with CLAP's own names. Sizes and offsets are checked below against the
 * figures measured on the official headers for x86-64 Linux. */
#ifndef TG_CLAP_ABI_H
#define TG_CLAP_ABI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CLAP_VERSION_MAJOR 1
#define CLAP_VERSION_MINOR 2
#define CLAP_VERSION_REVISION 8
// A brace list in the order of clap_version's fields, so it can stand where an initializer is
// allowed, not as a value in an ordinary assignment.
#define CLAP_VERSION_INIT {CLAP_VERSION_MAJOR, CLAP_VERSION_MINOR, CLAP_VERSION_REVISION}

// Both sizes are part of the binary layout, because clap_param_info and clap_audio_port_info embed
// the arrays. In clap_param_info the name starts at 16, so the module starts at 16 + 256 = 272 and
// min_value at 272 + 1024 = 1296.
#define CLAP_NAME_SIZE 256
#define CLAP_PATH_SIZE 1024

typedef uint32_t clap_id;
// All bits set, so it cannot be mistaken for a small table index used as an id. In in_place_pair
// it means that the port has no partner.
#define CLAP_INVALID_ID UINT32_MAX

// Three 32-bit fields make 12 bytes with alignment 4. A record that starts with this one and goes
// on with a pointer therefore has 4 bytes of padding, which puts the pointer at offset 16.
typedef struct clap_version {
  uint32_t major;
  uint32_t minor;
  uint32_t revision;
} clap_version_t;

// Introduces both tags at file scope. In C, a struct tag first met inside a parameter list would
// name a separate type, local to that list.
struct clap_host;
struct clap_plugin;

/* ---- events ---- */

#define CLAP_CORE_EVENT_SPACE_ID 0

// The common start of event records. A reader checks space_id and type before it casts to a
// concrete event, and size is the byte size of the whole event, header included. time is a sample
// offset within the current block.
typedef struct clap_event_header {
  uint32_t size;
  uint32_t time;
  uint16_t space_id;
  uint16_t type;
  uint32_t flags;
} clap_event_header_t;

enum {
  CLAP_EVENT_IS_LIVE = 1 << 0,
  CLAP_EVENT_DONT_RECORD = 1 << 1,
};

// These numbers have this meaning only together with CLAP_CORE_EVENT_SPACE_ID; another space may
// use the same numbers for other events, so space_id has to be tested as well.
enum {
  CLAP_EVENT_NOTE_ON = 0,
  CLAP_EVENT_NOTE_OFF = 1,
  CLAP_EVENT_NOTE_CHOKE = 2,
  CLAP_EVENT_NOTE_END = 3,
  CLAP_EVENT_NOTE_EXPRESSION = 4,
  CLAP_EVENT_PARAM_VALUE = 5,
  CLAP_EVENT_PARAM_MOD = 6,
  CLAP_EVENT_PARAM_GESTURE_BEGIN = 7,
  CLAP_EVENT_PARAM_GESTURE_END = 8,
  CLAP_EVENT_TRANSPORT = 9,
  CLAP_EVENT_MIDI = 10,
};

// The header must stay the first member: lists hand out clap_event_header_t pointers, and a
// PARAM_VALUE event is reached by casting one. The pointer and the double force two gaps, 4 bytes
// after param_id (20 to 24) and 6 after key (42 to 48).
typedef struct clap_event_param_value {
  clap_event_header_t header;
  clap_id param_id;
  void *cookie;
  // In note_id, port_index, channel and key, -1 is the wildcard; a value meant for the whole
  // plug-in has -1 in all four.
  int32_t note_id;
  int16_t port_index;
  int16_t channel;
  int16_t key;
  double value;
} clap_event_param_value_t;

// A list implemented by the host. The callbacks take the list itself, through which the
// implementation finds its ctx; the plug-in leaves ctx alone. Valid indices run from 0 to size -
// 1, and events come in ascending time order.
typedef struct clap_input_events {
  void *ctx;
  uint32_t (*size)(const struct clap_input_events *list);
  const clap_event_header_t *(*get)(const struct clap_input_events *list, uint32_t index);
} clap_input_events_t;

typedef struct clap_output_events {
  void *ctx;
  // False means that the event was not taken, for example because the list is full, so the caller
  // must not assume delivery.
  bool (*try_push)(const struct clap_output_events *list, const clap_event_header_t *event);
} clap_output_events_t;

/* ---- audio buffers and process ---- */

typedef struct clap_audio_buffer {
  // One pointer per channel, channel_count of them. A block uses either data32 or data64; the
  // 64-bit form is an option for ports that announce CLAP_AUDIO_PORT_SUPPORTS_64BITS.
  float **data32;
  double **data64;
  uint32_t channel_count;
  uint32_t latency;
  // Bit n set says that channel n holds one constant value for the block. It is a hint: the
  // samples are still to be filled in, so a reader may ignore the mask.
  uint64_t constant_mask;
} clap_audio_buffer_t;

// A fixed 32-bit type rather than the enum below, since a compiler may choose an enum's underlying
// type; the size is checked further down because process returns it across the binary boundary.
typedef int32_t clap_process_status;
enum {
  CLAP_PROCESS_ERROR = 0,
  CLAP_PROCESS_CONTINUE = 1,
  CLAP_PROCESS_CONTINUE_IF_NOT_QUIET = 2,
  // Leaves the decision to the tail extension: the host goes on processing for the length that
  // clap_plugin_tail reports.
  CLAP_PROCESS_TAIL = 3,
  CLAP_PROCESS_SLEEP = 4,
};

/* The transport event is only passed through as a pointer here. */
struct clap_event_transport;

// What one process call gets. The pointers are borrowed for the duration of that call.
// frames_count ends at 12 and the transport pointer needs alignment 8, hence the 4-byte gap before
// offset 16.
typedef struct clap_process {
  // A running sample counter of the host, or -1 when it has none.
  int64_t steady_time;
  uint32_t frames_count;
  // Null when the host runs freely, with no transport to report.
  const struct clap_event_transport *transport;
  // The input records are const and the output ones are not, yet an input and an output channel
  // may share memory when their ports are declared as an in-place pair. Code that still needs an
  // input sample has to read it before it writes the output.
  const clap_audio_buffer_t *audio_inputs;
  clap_audio_buffer_t *audio_outputs;
  uint32_t audio_inputs_count;
  uint32_t audio_outputs_count;
  const clap_input_events_t *in_events;
  const clap_output_events_t *out_events;
} clap_process_t;

/* ---- host ---- */

typedef struct clap_host {
  clap_version_t clap_version;
  void *host_data;
  const char *name;
  const char *vendor;
  const char *url;
  const char *version;
  // The result is untyped: the id string determines which struct to cast it to, such as
  // clap_host_params for CLAP_EXT_PARAMS. Null means that the host lacks the extension, so it must
  // be tested before use.
  const void *(*get_extension)(const struct clap_host *host, const char *extension_id);
  // The three requests only ask. The host acts later, and request_callback is answered by a call
  // of the plug-in's on_main_thread.
  void (*request_restart)(const struct clap_host *host);
  void (*request_process)(const struct clap_host *host);
  void (*request_callback)(const struct clap_host *host);
} clap_host_t;

/* ---- plug-in ---- */

typedef struct clap_plugin_descriptor {
  clap_version_t clap_version;
  // The key that create_plugin receives to choose a plug-in, and by which hosts recognise it in
  // saved projects; changing it makes a different plug-in of it.
  const char *id;
  const char *name;
  const char *vendor;
  const char *url;
  const char *manual_url;
  const char *support_url;
  const char *version;
  const char *description;
  // An array of strings closed by a null pointer, as there is no count field.
  const char *const *features;
} clap_plugin_descriptor_t;

// The function table of one instance; plugin_data leads from it to the instance's own state. The
// order of calls is init, activate, start_processing, process as often as needed, stop_processing,
// deactivate, destroy. A deactivated instance may be activated again, with another rate or block
// size.
typedef struct clap_plugin {
  const clap_plugin_descriptor_t *desc;
  void *plugin_data;
  bool (*init)(const struct clap_plugin *plugin);
  void (*destroy)(const struct clap_plugin *plugin);
  // max_frames_count bounds the blocks that follow, so buffers can be sized here. binding.h turns
  // the arguments into engine values: block_capacity makes 100 into (100 + 7) & ~7 = 104 and 1
  // into the minimum of 64, and engine_rate makes 44100.5 into 44100.
  bool (*activate)(const struct clap_plugin *plugin, double sample_rate, uint32_t min_frames_count,
                   uint32_t max_frames_count);
  void (*deactivate)(const struct clap_plugin *plugin);
  bool (*start_processing)(const struct clap_plugin *plugin);
  void (*stop_processing)(const struct clap_plugin *plugin);
  void (*reset)(const struct clap_plugin *plugin);
  // Called on the audio thread, between start_processing and stop_processing.
  clap_process_status (*process)(const struct clap_plugin *plugin, const clap_process_t *process);
  const void *(*get_extension)(const struct clap_plugin *plugin, const char *id);
  // The host's answer to request_callback, on the main thread.
  void (*on_main_thread)(const struct clap_plugin *plugin);
} clap_plugin_t;

/* ---- factory and entry ---- */

static const char CLAP_PLUGIN_FACTORY_ID[] = "clap.plugin-factory";

// Lists the plug-ins of one binary. Indices run from 0 to get_plugin_count - 1, and the
// descriptors can be read without creating an instance.
typedef struct clap_plugin_factory {
  uint32_t (*get_plugin_count)(const struct clap_plugin_factory *factory);
  const clap_plugin_descriptor_t *(*get_plugin_descriptor)(const struct clap_plugin_factory *factory,
                                                           uint32_t index);
  // The new instance has not been initialised: the host must still call its init, and must call
  // destroy to release it. Null when the id is unknown or creation fails.
  const clap_plugin_t *(*create_plugin)(const struct clap_plugin_factory *factory,
                                        const clap_host_t *host, const char *plugin_id);
} clap_plugin_factory_t;

// The record behind the exported symbol clap_entry, the first thing a host looks up in the binary.
// init comes before get_factory, and deinit after the last use of anything obtained from it.
typedef struct clap_plugin_entry {
  clap_version_t clap_version;
  bool (*init)(const char *plugin_path);
  void (*deinit)(void);
  // The id decides the type behind the pointer: CLAP_PLUGIN_FACTORY_ID stands for
  // clap_plugin_factory, the preset discovery ids for clap_preset_discovery_factory. Null for an
  // id that is not offered.
  const void *(*get_factory)(const char *factory_id);
} clap_plugin_entry_t;

/* ---- streams ---- */

typedef struct clap_istream {
  void *ctx;
  // Returns the bytes read, 0 at the end of the stream and -1 on an error. It may deliver fewer
  // bytes than asked for, so a reader has to loop until it has all of them.
  int64_t (*read)(const struct clap_istream *stream, void *buffer, uint64_t size);
} clap_istream_t;

typedef struct clap_ostream {
  void *ctx;
  // Like read, it may handle only a part: the writer continues from the returned count and treats
  // a negative result as failure.
  int64_t (*write)(const struct clap_ostream *stream, const void *buffer, uint64_t size);
} clap_ostream_t;

/* ---- extensions ---- */

static const char CLAP_EXT_PARAMS[] = "clap.params";
// The ids are static arrays, so each translation unit has its own copy at its own address. They
// have to be compared by content, as with strcmp, never by pointer.
static const char CLAP_EXT_STATE[] = "clap.state";
static const char CLAP_EXT_AUDIO_PORTS[] = "clap.audio-ports";
static const char CLAP_EXT_TAIL[] = "clap.tail";
static const char CLAP_EXT_LATENCY[] = "clap.latency";
// Values for port_type in clap_audio_port_info; they go with channel counts of 2 and 1.
static const char CLAP_PORT_STEREO[] = "stereo";
static const char CLAP_PORT_MONO[] = "mono";

// Single bits to be combined with or. binding.h's kSteppedAutomatable, for instance, is 1 | 32 =
// 33.
enum {
  CLAP_PARAM_IS_STEPPED = 1 << 0,
  CLAP_PARAM_IS_PERIODIC = 1 << 1,
  CLAP_PARAM_IS_HIDDEN = 1 << 2,
  CLAP_PARAM_IS_READONLY = 1 << 3,
  CLAP_PARAM_IS_BYPASS = 1 << 4,
  CLAP_PARAM_IS_AUTOMATABLE = 1 << 5,
};
typedef uint32_t clap_param_info_flags;

typedef struct clap_param_info {
  // Identifies the parameter in events, in get_value and in saved automation. It is separate from
  // the index that get_info takes, and has to stay the same for the same parameter.
  clap_id id;
  clap_param_info_flags flags;
  // A pointer of the plug-in's choice that the host hands back in the events for this parameter;
  // it may be null.
  void *cookie;
  char name[CLAP_NAME_SIZE];
  char module[CLAP_PATH_SIZE];
  double min_value;
  double max_value;
  double default_value;
} clap_param_info_t;

// get_info goes by index, from 0 to count - 1, while the functions after it that take a parameter
// go by id. A plug-in whose ids equal its table rows can use one number for both.
typedef struct clap_plugin_params {
  uint32_t (*count)(const clap_plugin_t *plugin);
  bool (*get_info)(const clap_plugin_t *plugin, uint32_t param_index, clap_param_info_t *param_info);
  bool (*get_value)(const clap_plugin_t *plugin, clap_id param_id, double *out_value);
  // out_buffer_capacity counts the terminating zero too, so a buffer of 8 holds at most 7
  // characters.
  bool (*value_to_text)(const clap_plugin_t *plugin, clap_id param_id, double value,
                        char *out_buffer, uint32_t out_buffer_capacity);
  bool (*text_to_value)(const clap_plugin_t *plugin, clap_id param_id, const char *param_value_text,
                        double *out_value);
  // Carries parameter events when no process call does. It never runs at the same time as process,
  // so both may go through the same event handling.
  void (*flush)(const clap_plugin_t *plugin, const clap_input_events_t *in,
                const clap_output_events_t *out);
} clap_plugin_params_t;

// Says how much the host must read again. After a preset load that changed only the values,
// RESCAN_VALUES is enough.
enum {
  CLAP_PARAM_RESCAN_VALUES = 1 << 0,
  CLAP_PARAM_RESCAN_TEXT = 1 << 1,
  CLAP_PARAM_RESCAN_INFO = 1 << 2,
  CLAP_PARAM_RESCAN_ALL = 1 << 3,
};
typedef uint32_t clap_param_rescan_flags;

enum {
  CLAP_PARAM_CLEAR_ALL = 1 << 0,
  CLAP_PARAM_CLEAR_AUTOMATIONS = 1 << 1,
  CLAP_PARAM_CLEAR_MODULATIONS = 1 << 2,
};
typedef uint32_t clap_param_clear_flags;

// The host's side of the parameter extension, found with the same CLAP_EXT_PARAMS string as the
// plug-in's side. Only the object asked tells the two structs apart.
typedef struct clap_host_params {
  void (*rescan)(const clap_host_t *host, clap_param_rescan_flags flags);
  void (*clear)(const clap_host_t *host, clap_id param_id, clap_param_clear_flags flags);
  // Asks for parameter events to be exchanged soon; the host answers with flush or with a process
  // call.
  void (*request_flush)(const clap_host_t *host);
} clap_host_params_t;

// save and load must agree on one byte format of the plug-in's choice, since the host stores the
// bytes without interpreting them. False reports failure.
typedef struct clap_plugin_state {
  bool (*save)(const clap_plugin_t *plugin, const clap_ostream_t *stream);
  bool (*load)(const clap_plugin_t *plugin, const clap_istream_t *stream);
} clap_plugin_state_t;

enum {
  CLAP_AUDIO_PORT_IS_MAIN = 1 << 0,
  CLAP_AUDIO_PORT_SUPPORTS_64BITS = 1 << 1,
  CLAP_AUDIO_PORT_PREFERS_64BITS = 1 << 2,
  CLAP_AUDIO_PORT_REQUIRES_COMMON_SAMPLE_SIZE = 1 << 3,
};

// The name follows the 4-byte id without a gap, so flags lie at 4 + 256 = 260. port_type needs
// alignment 8 and moves from 268 to 272, and 4 bytes of padding at the end bring the size to 288.
typedef struct clap_audio_port_info {
  clap_id id;
  char name[CLAP_NAME_SIZE];
  uint32_t flags;
  uint32_t channel_count;
  const char *port_type;
  // The id of the port in the other direction that may share its buffer with this one, or
  // CLAP_INVALID_ID.
  clap_id in_place_pair;
} clap_audio_port_info_t;

// is_input selects one of two separate lists, each with its own count and with indices from 0.
typedef struct clap_plugin_audio_ports {
  uint32_t (*count)(const clap_plugin_t *plugin, bool is_input);
  bool (*get)(const clap_plugin_t *plugin, uint32_t index, bool is_input,
              clap_audio_port_info_t *info);
} clap_plugin_audio_ports_t;

// The length in samples. binding.h's tail_from_double prepares such a number: 3.9 gives 3, and 3e9
// gives 2147483647.
typedef struct clap_plugin_tail {
  uint32_t (*get)(const clap_plugin_t *plugin);
} clap_plugin_tail_t;

typedef struct clap_plugin_latency {
  uint32_t (*get)(const clap_plugin_t *plugin);
} clap_plugin_latency_t;


/* ---- preset discovery and preset load ----
 * clap-abi.txt measures none of these records, so their layout is taken from CLAP
 * 1.2.8's own headers (include/clap/factory/preset-discovery.h, ext/preset-load.h,
 * universal-plugin-id.h, timestamp.h); the checks below hold the offsets that layout
 * gives on x86-64. */

static const char CLAP_PRESET_DISCOVERY_FACTORY_ID[] = "clap.preset-discovery-factory/2";
/* The draft id, which hosts of the 1.2 series still ask for. */
static const char CLAP_PRESET_DISCOVERY_FACTORY_ID_COMPAT[] = "clap.preset-discovery-factory/draft-2";
// As with the factory ids, the final and the draft string are both in use, so a lookup has to
// compare with the two of them.
static const char CLAP_EXT_PRESET_LOAD[] = "clap.preset-load/2";
static const char CLAP_EXT_PRESET_LOAD_COMPAT[] = "clap.preset-load.draft/2";

typedef uint64_t clap_timestamp_t;
#define CLAP_TIMESTAMP_UNKNOWN ((clap_timestamp_t)0)

// Names a plug-in across formats: abi tells the format, and id is read by that format's rules.
typedef struct clap_universal_plugin_id {
  const char *abi;
  const char *id;
} clap_universal_plugin_id_t;

// The records and calls below carry the kind as uint32_t, not as this enum, so their layout does
// not depend on the enum's underlying type. For LOCATION_PLUGIN the presets are inside the plug-in
// binary and the location string is null.
enum clap_preset_discovery_location_kind {
  CLAP_PRESET_DISCOVERY_LOCATION_FILE = 0,
  CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN = 1,
};

enum clap_preset_discovery_flags {
  CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT = 1 << 0,
  CLAP_PRESET_DISCOVERY_IS_USER_CONTENT = 1 << 1,
  CLAP_PRESET_DISCOVERY_IS_DEMO_CONTENT = 1 << 2,
  CLAP_PRESET_DISCOVERY_IS_FAVORITE = 1 << 3,
};

// The host's collector for get_metadata. begin_preset opens a preset, and the calls after it
// describe that preset until the next begin_preset, so the order of calls carries meaning.
typedef struct clap_preset_discovery_metadata_receiver {
  void *receiver_data;
  void (*on_error)(const struct clap_preset_discovery_metadata_receiver *receiver, int32_t os_error,
                   const char *error_message);
  // load_key tells apart several presets in one location and comes back later in from_location.
  // False asks the provider to stop.
  bool (*begin_preset)(const struct clap_preset_discovery_metadata_receiver *receiver,
                       const char *name, const char *load_key);
  void (*add_plugin_id)(const struct clap_preset_discovery_metadata_receiver *receiver,
                        const clap_universal_plugin_id_t *plugin_id);
  void (*set_soundpack_id)(const struct clap_preset_discovery_metadata_receiver *receiver,
                           const char *soundpack_id);
  void (*set_flags)(const struct clap_preset_discovery_metadata_receiver *receiver, uint32_t flags);
  void (*add_creator)(const struct clap_preset_discovery_metadata_receiver *receiver,
                      const char *creator);
  void (*set_description)(const struct clap_preset_discovery_metadata_receiver *receiver,
                          const char *description);
  void (*set_timestamps)(const struct clap_preset_discovery_metadata_receiver *receiver,
                         clap_timestamp_t creation_time, clap_timestamp_t modification_time);
  void (*add_feature)(const struct clap_preset_discovery_metadata_receiver *receiver,
                      const char *feature);
  void (*add_extra_info)(const struct clap_preset_discovery_metadata_receiver *receiver,
                         const char *key, const char *value);
} clap_preset_discovery_metadata_receiver_t;

typedef struct clap_preset_discovery_filetype {
  const char *name;
  const char *description;
  // Written without the leading dot.
  const char *file_extension;
} clap_preset_discovery_filetype_t;

typedef struct clap_preset_discovery_location {
  uint32_t flags;
  const char *name;
  uint32_t kind;
  const char *location;
} clap_preset_discovery_location_t;

// The id here is what set_soundpack_id refers to when a preset belongs to the pack.
typedef struct clap_preset_discovery_soundpack {
  uint32_t flags;
  const char *id;
  const char *name;
  const char *description;
  const char *homepage_url;
  const char *vendor;
  const char *image_path;
  clap_timestamp_t release_timestamp;
} clap_preset_discovery_soundpack_t;

typedef struct clap_preset_discovery_provider_descriptor {
  clap_version_t clap_version;
  const char *id;
  const char *name;
  const char *vendor;
} clap_preset_discovery_provider_descriptor_t;

// Finds and describes presets without any plug-in instance. In init it declares its file types,
// locations and soundpacks to the indexer it was created with; get_metadata may be called after
// that, and destroy ends its life.
typedef struct clap_preset_discovery_provider {
  const clap_preset_discovery_provider_descriptor_t *desc;
  void *provider_data;
  bool (*init)(const struct clap_preset_discovery_provider *provider);
  void (*destroy)(const struct clap_preset_discovery_provider *provider);
  bool (*get_metadata)(const struct clap_preset_discovery_provider *provider,
                       uint32_t location_kind, const char *location,
                       const clap_preset_discovery_metadata_receiver_t *metadata_receiver);
  const void *(*get_extension)(const struct clap_preset_discovery_provider *provider,
                               const char *extension_id);
} clap_preset_discovery_provider_t;

// The host's side of the discovery. The declare functions are for use during the provider's init,
// and false means that the declaration was refused.
typedef struct clap_preset_discovery_indexer {
  clap_version_t clap_version;
  const char *name;
  const char *vendor;
  const char *url;
  const char *version;
  void *indexer_data;
  bool (*declare_filetype)(const struct clap_preset_discovery_indexer *indexer,
                           const clap_preset_discovery_filetype_t *filetype);
  bool (*declare_location)(const struct clap_preset_discovery_indexer *indexer,
                           const clap_preset_discovery_location_t *location);
  bool (*declare_soundpack)(const struct clap_preset_discovery_indexer *indexer,
                            const clap_preset_discovery_soundpack_t *soundpack);
  const void *(*get_extension)(const struct clap_preset_discovery_indexer *indexer,
                               const char *extension_id);
} clap_preset_discovery_indexer_t;

typedef struct clap_preset_discovery_factory {
  uint32_t (*count)(const struct clap_preset_discovery_factory *factory);
  const clap_preset_discovery_provider_descriptor_t *(*get_descriptor)(
      const struct clap_preset_discovery_factory *factory, uint32_t index);
  // Returns a provider that still needs its init call. It has to keep the indexer pointer, because
  // init does not pass it again.
  const clap_preset_discovery_provider_t *(*create)(
      const struct clap_preset_discovery_factory *factory,
      const clap_preset_discovery_indexer_t *indexer, const char *provider_id);
} clap_preset_discovery_factory_t;

// Takes the location and load_key that discovery reported. The outcome also goes to the host
// through loaded or on_error in clap_host_preset_load.
typedef struct clap_plugin_preset_load {
  bool (*from_location)(const clap_plugin_t *plugin, uint32_t location_kind, const char *location,
                        const char *load_key);
} clap_plugin_preset_load_t;

typedef struct clap_host_preset_load {
  void (*on_error)(const clap_host_t *host, uint32_t location_kind, const char *location,
                   const char *load_key, int32_t os_error, const char *msg);
  void (*loaded)(const clap_host_t *host, uint32_t location_kind, const char *location,
                 const char *load_key);
} clap_host_preset_load_t;

#ifdef __cplusplus
}  // extern "C"
#endif

/* ---- layout checks against the measured 1.2.8 ABI ---- */
#ifdef __cplusplus
#define TG_ABI_ASSERT(cond, what) static_assert(cond, what)
#else
#define TG_ABI_ASSERT(cond, what) _Static_assert(cond, what)
#endif
// #T turns the type's name into a string and the adjacent literals join, so a failed check reads
// like "clap_version_t size". The semicolon comes from the place of use.
#define TG_ABI_SIZE(T, n) TG_ABI_ASSERT(sizeof(T) == (n), #T " size")
#define TG_ABI_OFF(T, f, n) TG_ABI_ASSERT(offsetof(T, f) == (n), #T "." #f " offset")
#ifdef __cplusplus
#define TG_ABI_ALIGN(T, n) TG_ABI_ASSERT(alignof(T) == (n), #T " alignment")
#else
// The C branch uses the keyword _Alignof, because before C23 alignof needs another header in C.
#define TG_ABI_ALIGN(T, n) TG_ABI_ASSERT(_Alignof(T) == (n), #T " alignment")
#endif

// From here on a record that is changed, reordered or packed differently stops the build instead
// of failing at run time in a host. The figures assume 8-byte pointers, so a 32-bit target does
// not pass them.
TG_ABI_SIZE(clap_version_t, 12);
TG_ABI_OFF(clap_version_t, major, 0);
TG_ABI_OFF(clap_version_t, minor, 4);
TG_ABI_OFF(clap_version_t, revision, 8);

TG_ABI_SIZE(clap_plugin_entry_t, 40);
TG_ABI_OFF(clap_plugin_entry_t, clap_version, 0);
TG_ABI_OFF(clap_plugin_entry_t, init, 16);
TG_ABI_OFF(clap_plugin_entry_t, deinit, 24);
TG_ABI_OFF(clap_plugin_entry_t, get_factory, 32);

TG_ABI_SIZE(clap_plugin_factory_t, 24);
TG_ABI_OFF(clap_plugin_factory_t, get_plugin_count, 0);
TG_ABI_OFF(clap_plugin_factory_t, get_plugin_descriptor, 8);
TG_ABI_OFF(clap_plugin_factory_t, create_plugin, 16);

// 12 bytes of version, 4 of padding and nine pointers: 16 + 9 x 8 = 88.
TG_ABI_SIZE(clap_plugin_descriptor_t, 88);
TG_ABI_OFF(clap_plugin_descriptor_t, clap_version, 0);
TG_ABI_OFF(clap_plugin_descriptor_t, id, 16);
TG_ABI_OFF(clap_plugin_descriptor_t, name, 24);
TG_ABI_OFF(clap_plugin_descriptor_t, vendor, 32);
TG_ABI_OFF(clap_plugin_descriptor_t, url, 40);
TG_ABI_OFF(clap_plugin_descriptor_t, manual_url, 48);
TG_ABI_OFF(clap_plugin_descriptor_t, support_url, 56);
TG_ABI_OFF(clap_plugin_descriptor_t, version, 64);
TG_ABI_OFF(clap_plugin_descriptor_t, description, 72);
TG_ABI_OFF(clap_plugin_descriptor_t, features, 80);

// Twelve pointers and no padding: 12 x 8 = 96.
TG_ABI_SIZE(clap_plugin_t, 96);
TG_ABI_OFF(clap_plugin_t, desc, 0);
TG_ABI_OFF(clap_plugin_t, plugin_data, 8);
TG_ABI_OFF(clap_plugin_t, init, 16);
TG_ABI_OFF(clap_plugin_t, destroy, 24);
TG_ABI_OFF(clap_plugin_t, activate, 32);
TG_ABI_OFF(clap_plugin_t, deactivate, 40);
TG_ABI_OFF(clap_plugin_t, start_processing, 48);
TG_ABI_OFF(clap_plugin_t, stop_processing, 56);
TG_ABI_OFF(clap_plugin_t, reset, 64);
TG_ABI_OFF(clap_plugin_t, process, 72);
TG_ABI_OFF(clap_plugin_t, get_extension, 80);
TG_ABI_OFF(clap_plugin_t, on_main_thread, 88);

TG_ABI_SIZE(clap_host_t, 88);
TG_ABI_OFF(clap_host_t, clap_version, 0);
TG_ABI_OFF(clap_host_t, host_data, 16);
TG_ABI_OFF(clap_host_t, name, 24);
TG_ABI_OFF(clap_host_t, vendor, 32);
TG_ABI_OFF(clap_host_t, url, 40);
TG_ABI_OFF(clap_host_t, version, 48);
TG_ABI_OFF(clap_host_t, get_extension, 56);
TG_ABI_OFF(clap_host_t, request_restart, 64);
TG_ABI_OFF(clap_host_t, request_process, 72);
TG_ABI_OFF(clap_host_t, request_callback, 80);

TG_ABI_SIZE(clap_process_t, 64);
TG_ABI_OFF(clap_process_t, steady_time, 0);
TG_ABI_OFF(clap_process_t, frames_count, 8);
TG_ABI_OFF(clap_process_t, transport, 16);
TG_ABI_OFF(clap_process_t, audio_inputs, 24);
TG_ABI_OFF(clap_process_t, audio_outputs, 32);
TG_ABI_OFF(clap_process_t, audio_inputs_count, 40);
TG_ABI_OFF(clap_process_t, audio_outputs_count, 44);
TG_ABI_OFF(clap_process_t, in_events, 48);
TG_ABI_OFF(clap_process_t, out_events, 56);

TG_ABI_SIZE(clap_audio_buffer_t, 32);
TG_ABI_OFF(clap_audio_buffer_t, data32, 0);
TG_ABI_OFF(clap_audio_buffer_t, data64, 8);
TG_ABI_OFF(clap_audio_buffer_t, channel_count, 16);
TG_ABI_OFF(clap_audio_buffer_t, latency, 20);
TG_ABI_OFF(clap_audio_buffer_t, constant_mask, 24);

TG_ABI_SIZE(clap_event_header_t, 16);
TG_ABI_OFF(clap_event_header_t, size, 0);
TG_ABI_OFF(clap_event_header_t, time, 4);
TG_ABI_OFF(clap_event_header_t, space_id, 8);
TG_ABI_OFF(clap_event_header_t, type, 10);
TG_ABI_OFF(clap_event_header_t, flags, 12);

TG_ABI_SIZE(clap_event_param_value_t, 56);
TG_ABI_OFF(clap_event_param_value_t, header, 0);
TG_ABI_OFF(clap_event_param_value_t, param_id, 16);
TG_ABI_OFF(clap_event_param_value_t, cookie, 24);
TG_ABI_OFF(clap_event_param_value_t, note_id, 32);
TG_ABI_OFF(clap_event_param_value_t, port_index, 36);
TG_ABI_OFF(clap_event_param_value_t, channel, 38);
TG_ABI_OFF(clap_event_param_value_t, key, 40);
TG_ABI_OFF(clap_event_param_value_t, value, 48);

TG_ABI_SIZE(clap_input_events_t, 24);
TG_ABI_OFF(clap_input_events_t, ctx, 0);
TG_ABI_OFF(clap_input_events_t, size, 8);
TG_ABI_OFF(clap_input_events_t, get, 16);

TG_ABI_SIZE(clap_output_events_t, 16);
TG_ABI_OFF(clap_output_events_t, ctx, 0);
TG_ABI_OFF(clap_output_events_t, try_push, 8);

TG_ABI_SIZE(clap_istream_t, 16);
TG_ABI_OFF(clap_istream_t, ctx, 0);
TG_ABI_OFF(clap_istream_t, read, 8);

TG_ABI_SIZE(clap_ostream_t, 16);
TG_ABI_OFF(clap_ostream_t, ctx, 0);
TG_ABI_OFF(clap_ostream_t, write, 8);

// The three doubles after the text arrays end the record: 1296 + 3 x 8 = 1320.
TG_ABI_SIZE(clap_param_info_t, 1320);
TG_ABI_OFF(clap_param_info_t, id, 0);
TG_ABI_OFF(clap_param_info_t, flags, 4);
TG_ABI_OFF(clap_param_info_t, cookie, 8);
TG_ABI_OFF(clap_param_info_t, name, 16);
TG_ABI_OFF(clap_param_info_t, module, 272);
TG_ABI_OFF(clap_param_info_t, min_value, 1296);
TG_ABI_OFF(clap_param_info_t, max_value, 1304);
TG_ABI_OFF(clap_param_info_t, default_value, 1312);

TG_ABI_SIZE(clap_plugin_params_t, 48);
TG_ABI_OFF(clap_plugin_params_t, count, 0);
TG_ABI_OFF(clap_plugin_params_t, get_info, 8);
TG_ABI_OFF(clap_plugin_params_t, get_value, 16);
TG_ABI_OFF(clap_plugin_params_t, value_to_text, 24);
TG_ABI_OFF(clap_plugin_params_t, text_to_value, 32);
TG_ABI_OFF(clap_plugin_params_t, flush, 40);

TG_ABI_SIZE(clap_host_params_t, 24);
TG_ABI_OFF(clap_host_params_t, rescan, 0);
TG_ABI_OFF(clap_host_params_t, clear, 8);
TG_ABI_OFF(clap_host_params_t, request_flush, 16);

TG_ABI_SIZE(clap_plugin_state_t, 16);
TG_ABI_OFF(clap_plugin_state_t, save, 0);
TG_ABI_OFF(clap_plugin_state_t, load, 8);

TG_ABI_SIZE(clap_plugin_audio_ports_t, 16);
TG_ABI_OFF(clap_plugin_audio_ports_t, count, 0);
TG_ABI_OFF(clap_plugin_audio_ports_t, get, 8);

TG_ABI_SIZE(clap_audio_port_info_t, 288);
TG_ABI_OFF(clap_audio_port_info_t, id, 0);
TG_ABI_OFF(clap_audio_port_info_t, name, 4);
TG_ABI_OFF(clap_audio_port_info_t, flags, 260);
TG_ABI_OFF(clap_audio_port_info_t, channel_count, 264);
TG_ABI_OFF(clap_audio_port_info_t, port_type, 272);
TG_ABI_OFF(clap_audio_port_info_t, in_place_pair, 280);

TG_ABI_SIZE(clap_plugin_tail_t, 8);
TG_ABI_OFF(clap_plugin_tail_t, get, 0);

TG_ABI_SIZE(clap_plugin_latency_t, 8);
TG_ABI_OFF(clap_plugin_latency_t, get, 0);

// Records whose widest member has 32 bits are aligned to 4; those with a pointer, a double or a
// 64-bit integer to 8. A wrong alignment would shift a record embedded in another one even if its
// own size were right.
TG_ABI_ALIGN(clap_version_t, 4);
TG_ABI_ALIGN(clap_plugin_entry_t, 8);
TG_ABI_ALIGN(clap_plugin_factory_t, 8);
TG_ABI_ALIGN(clap_plugin_descriptor_t, 8);
TG_ABI_ALIGN(clap_plugin_t, 8);
TG_ABI_ALIGN(clap_host_t, 8);
TG_ABI_ALIGN(clap_process_t, 8);
TG_ABI_ALIGN(clap_audio_buffer_t, 8);
TG_ABI_ALIGN(clap_event_header_t, 4);
TG_ABI_ALIGN(clap_event_param_value_t, 8);
TG_ABI_ALIGN(clap_input_events_t, 8);
TG_ABI_ALIGN(clap_output_events_t, 8);
TG_ABI_ALIGN(clap_istream_t, 8);
TG_ABI_ALIGN(clap_ostream_t, 8);
TG_ABI_ALIGN(clap_param_info_t, 8);
TG_ABI_ALIGN(clap_plugin_params_t, 8);
TG_ABI_ALIGN(clap_plugin_state_t, 8);
TG_ABI_ALIGN(clap_plugin_audio_ports_t, 8);
TG_ABI_ALIGN(clap_audio_port_info_t, 8);
TG_ABI_ALIGN(clap_plugin_tail_t, 8);
TG_ABI_ALIGN(clap_plugin_latency_t, 8);
TG_ABI_ALIGN(clap_host_params_t, 8);

TG_ABI_ASSERT(sizeof(clap_id) == 4, "clap_id");
TG_ABI_ASSERT(sizeof(clap_process_status) == 4, "clap_process_status");
TG_ABI_ASSERT(sizeof(clap_param_rescan_flags) == 4, "clap_param_rescan_flags");

/* The preset records, from the layout of CLAP 1.2.8's headers (see above). */
TG_ABI_SIZE(clap_universal_plugin_id_t, 16);
TG_ABI_OFF(clap_universal_plugin_id_t, id, 8);

// Eleven pointers, 11 x 8 = 88, with add_extra_info last at 80.
TG_ABI_SIZE(clap_preset_discovery_metadata_receiver_t, 88);
TG_ABI_OFF(clap_preset_discovery_metadata_receiver_t, on_error, 8);
TG_ABI_OFF(clap_preset_discovery_metadata_receiver_t, begin_preset, 16);
TG_ABI_OFF(clap_preset_discovery_metadata_receiver_t, add_plugin_id, 24);
TG_ABI_OFF(clap_preset_discovery_metadata_receiver_t, set_soundpack_id, 32);
TG_ABI_OFF(clap_preset_discovery_metadata_receiver_t, set_flags, 40);
TG_ABI_OFF(clap_preset_discovery_metadata_receiver_t, add_creator, 48);
TG_ABI_OFF(clap_preset_discovery_metadata_receiver_t, set_description, 56);
TG_ABI_OFF(clap_preset_discovery_metadata_receiver_t, set_timestamps, 64);
TG_ABI_OFF(clap_preset_discovery_metadata_receiver_t, add_feature, 72);
TG_ABI_OFF(clap_preset_discovery_metadata_receiver_t, add_extra_info, 80);

TG_ABI_SIZE(clap_preset_discovery_filetype_t, 24);
TG_ABI_OFF(clap_preset_discovery_filetype_t, file_extension, 16);

TG_ABI_SIZE(clap_preset_discovery_location_t, 32);
TG_ABI_OFF(clap_preset_discovery_location_t, flags, 0);
TG_ABI_OFF(clap_preset_discovery_location_t, name, 8);
TG_ABI_OFF(clap_preset_discovery_location_t, kind, 16);
TG_ABI_OFF(clap_preset_discovery_location_t, location, 24);

// The 4-byte flags are padded to 8, six pointers fill 8 to 56, and the 64-bit timestamp ends the
// record at 64.
TG_ABI_SIZE(clap_preset_discovery_soundpack_t, 64);
TG_ABI_OFF(clap_preset_discovery_soundpack_t, id, 8);
TG_ABI_OFF(clap_preset_discovery_soundpack_t, image_path, 48);
TG_ABI_OFF(clap_preset_discovery_soundpack_t, release_timestamp, 56);

TG_ABI_SIZE(clap_preset_discovery_provider_descriptor_t, 40);
TG_ABI_OFF(clap_preset_discovery_provider_descriptor_t, id, 16);
TG_ABI_OFF(clap_preset_discovery_provider_descriptor_t, name, 24);
TG_ABI_OFF(clap_preset_discovery_provider_descriptor_t, vendor, 32);

TG_ABI_SIZE(clap_preset_discovery_provider_t, 48);
TG_ABI_OFF(clap_preset_discovery_provider_t, provider_data, 8);
TG_ABI_OFF(clap_preset_discovery_provider_t, init, 16);
TG_ABI_OFF(clap_preset_discovery_provider_t, destroy, 24);
TG_ABI_OFF(clap_preset_discovery_provider_t, get_metadata, 32);
TG_ABI_OFF(clap_preset_discovery_provider_t, get_extension, 40);

TG_ABI_SIZE(clap_preset_discovery_indexer_t, 88);
TG_ABI_OFF(clap_preset_discovery_indexer_t, name, 16);
TG_ABI_OFF(clap_preset_discovery_indexer_t, version, 40);
TG_ABI_OFF(clap_preset_discovery_indexer_t, indexer_data, 48);
TG_ABI_OFF(clap_preset_discovery_indexer_t, declare_filetype, 56);
TG_ABI_OFF(clap_preset_discovery_indexer_t, declare_location, 64);
TG_ABI_OFF(clap_preset_discovery_indexer_t, declare_soundpack, 72);
TG_ABI_OFF(clap_preset_discovery_indexer_t, get_extension, 80);

TG_ABI_SIZE(clap_preset_discovery_factory_t, 24);
TG_ABI_OFF(clap_preset_discovery_factory_t, get_descriptor, 8);
TG_ABI_OFF(clap_preset_discovery_factory_t, create, 16);

TG_ABI_SIZE(clap_plugin_preset_load_t, 8);
TG_ABI_SIZE(clap_host_preset_load_t, 16);
TG_ABI_OFF(clap_host_preset_load_t, loaded, 8);

TG_ABI_ALIGN(clap_preset_discovery_location_t, 8);
TG_ABI_ALIGN(clap_preset_discovery_soundpack_t, 8);
TG_ABI_ALIGN(clap_preset_discovery_indexer_t, 8);
TG_ABI_ASSERT(sizeof(clap_timestamp_t) == 8, "clap_timestamp_t");

#endif
