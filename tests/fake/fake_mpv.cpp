// fake_mpv.cpp: a stand-in for libmpv, for the tests only.
//
// Built as libfake-mpv.so, it exports the 22 libmpv functions that the module
// uses, with libmpv's own prototypes, and does on demand what real libmpv
// cannot be made to do: fail, flood the event queue, hand out odd node trees,
// and count calls and allocations.  mpv_client_api_version() returns
// (99 << 16) | 7.  libfake-mpv-incomplete.so is the same without
// mpv_render_context_free.  Nothing is printed, except just before an abort.
//
// Scenario: VOPA_FAKE_MPV_SCENARIO, comma-separated words, read at each
// mpv_create:
//   create-fails           mpv_create returns NULL
//   initialize-fails       mpv_initialize returns MPV_ERROR_INVALID_PARAMETER
//   render-create-fails    mpv_render_context_create returns
//                          MPV_ERROR_NOT_IMPLEMENTED
// Options: mpv_set_option_string accepts and records anything, in order.
//   fake-initialize-fails=yes and fake-render-create-fails=yes act as the
//   scenario words, for that instance only.
//   fake-terminate-blocks=yes and fake-render-free-blocks=yes: that
//   instance's mpv_terminate_destroy, or its render context's
//   mpv_render_context_free, waits at the gate (below), then takes 100 ms
//   more, as a busy core does.  =for-good: the gate's opening at exit
//   does not let it go, as a core stuck in a network read.
//   fake-done-file=PATH: each of those two calls appends its function's
//   name and a newline to PATH when it has finished.
// The gate is shut until fake-open-gate opens it for good, or the process
// exits (an exit handler registered at the first wait opens it, but for
// calls that wait for good).
// Loading: with VOPA_FAKE_MPV_LOAD_HANGS=PATH, loading the library writes
// PATH, then never ends (a constructor that does not return).
//
// Commands (mpv_command); a fake command with bad arguments returns
// MPV_ERROR_INVALID_PARAMETER:
//   fake-fail-next-create N     the next N mpv_create calls return NULL
//   fake-fail CODE              returns CODE
//   fake-queue-event ID [COUNT] queue COUNT (default 1) events ID, no data
//   fake-queue-end-file REASON ERROR
//                               queue an END_FILE event with data
//                               {REASON, ERROR}; the event's own error field
//                               is set to a different code (-1, or -20 when
//                               ERROR is -1)
//   fake-queue-end-file-null    queue an END_FILE event with null data
//   fake-update-flags V         mpv_render_context_update returns V from now
//                               on (default MPV_RENDER_UPDATE_FRAME)
//   fake-render-fails N         the next N valid renders return
//                               MPV_ERROR_GENERIC
//   fake-fail-call FUNCTION N   the Nth call of the exported FUNCTION from
//                               now (any instance, any thread) fails in that
//                               function's own way: NULL from mpv_create,
//                               mpv_get_property_string and mpv_error_string;
//                               MPV_ERROR_NOMEM from mpv_observe_property;
//                               MPV_ERROR_GENERIC from mpv_initialize,
//                               mpv_render_context_render; MPV_ERROR_OPTION_ERROR
//                               from mpv_set_option_string; MPV_ERROR_COMMAND
//                               from mpv_command; MPV_ERROR_PROPERTY_ERROR from
//                               both setters; MPV_ERROR_PROPERTY_UNAVAILABLE
//                               from mpv_get_property; MPV_ERROR_NOT_IMPLEMENTED
//                               from mpv_render_context_create; 0 (nothing
//                               new) from mpv_render_context_update; an event
//                               of unknown id 999 (error -20, no data) from
//                               mpv_wait_event, the queue left as it was;
//                               (99 << 16) from mpv_client_api_version.  The
//                               void functions have no failure and ignore it.
//                               One armed call at a time; N >= 1.
//   fake-open-gate              opens the gate; calls waiting there go on
//   fake-hold-replies 1|0       1: this instance's replies to mpv_command_async
//                               are kept back; 0: those kept are queued, in
//                               order, and replies are queued at once again
//   fake-reply-error CODE       the next reply to mpv_command_async carries
//                               CODE, whatever its command gave
//   fake-announce COUNT US      a thread of the render context calls its
//                               update callback COUNT times, US microseconds
//                               apart (the first at once); needs a render
//                               context.  Joined when the context is freed.
//   fake-change NAME TYPE VALUE sets property NAME as libmpv's core would:
//                               TYPE is flag, int64, double or string; an
//                               observed NAME then gives a change event
//   loadfile ...                recorded as below; the instance is opening
//                               a file from then until it hands out a
//                               PLAYBACK_RESTART or END_FILE event.  Real
//                               libmpv's core answers a read only between
//                               its steps, which while it opens a file can
//                               be 100 ms apart: such reads are counted.
//   fake-unknown...             returns MPV_ERROR_INVALID_PARAMETER
//   anything else               recorded in fake-last-command, returns 0
// mpv_command_async runs the command at once, as mpv_command does; a
// command refused with MPV_ERROR_INVALID_PARAMETER is refused by the call
// itself (libmpv refuses what it cannot parse so), anything else comes as a
// COMMAND_REPLY event with the call's reply_userdata and the command's code
// as its error (MPV_ERROR_NOMEM from the call when armed by fake-fail-call).
//
// Properties (mpv_get_property, any format the value converts to):
//   int64, process-wide:
//     fake-live-instances  fake-total-created  fake-live-render-contexts
//     fake-outstanding-allocs   texts and nodes handed out, not yet freed
//     fake-waiting-at-gate      calls waiting at the gate now
//     fake-fail-pending         1 while the call armed by fake-fail-call
//                               has not come yet, else 0; the read disarms
//                               it, and is never itself the failing call
//     fake-calls/<function>     calls of that exported function so far,
//                               e.g. fake-calls/mpv_command (the read that
//                               asks counts itself)
//   int64, this instance (over all its render contexts):
//     fake-render-count (pictures drawn)  fake-swap-count  fake-update-count
//     fake-reads-while-opening  mpv_get_property(_string) calls for names
//                               not starting with fake- while opening
//   string:
//     fake-library-path         this library's file, from dladdr
//     fake-option/<name>        last value of option <name>; not found if none
//     fake-last-command         last recorded command, words joined by spaces
//     fake-last-set             "<flag|int64|double|string> <name> <value>"
//                               of the last set_property(_string) call, even
//                               a refused one; flag as its int, int64 %lld,
//                               double %.17g
//     fake-last-render          "W H STRIDE FORMAT BLOCK TYPES" of the last
//                               render call, even a refused one, e.g.
//                               "640 360 2560 rgb0 0 17,18,19,20,12"; an
//                               absent value is "-", an absent block -1
//   node: fake-options          array of "name=value" strings, in order
//   node trees, built afresh at each read:
//     fake-node-empty-array  fake-node-empty-map
//     fake-node-nested ([{"a": 1, "b": [true, "x"]}, 2.5])
//     fake-node-map-false ({"k": flag 0})
//     fake-node-bytes-empty (size 0, data not null)  fake-node-bytes-null
//     fake-node-bytes (00 ff 41 00)  fake-node-null-string
//     fake-node-empty-string  fake-node-node-tag ([1, <MPV_FORMAT_NODE>, 3])
//     fake-node-int64-extremes ([INT64_MIN, INT64_MAX])
//     fake-node-doubles ([NaN, inf, -inf, -0.0])  fake-node-null-list
//     fake-node-null-key ({NULL: 5})  fake-node-dup-keys ({"a": 1, "a": 2})
//     fake-node-osd-string (OSD_STRING "osd")  fake-node-deep (200 nested
//     arrays around 42)  fake-node-unknown-tag (format 77)
//   fake-missing...             not found, for get and set
//   fake-set-fails              refuses writes with MPV_ERROR_PROPERTY_FORMAT
//   any other name              what was last set on this instance (any
//                               format), else not found
//   Conversions, as measured on libmpv 0.35: int64 reads as double, double as
//   int64 (truncated, when it fits); a flag reads only as a flag; every scalar
//   reads as a string (flag yes/no, int64 %lld, double %f) and as a node; a
//   tree reads only as a node.  Texts are released with mpv_free, nodes with
//   mpv_free_node_contents, which leaves the node MPV_FORMAT_NONE.
//
// Events: mpv_wait_event never blocks; it returns the oldest queued event, or
// MPV_EVENT_NONE, valid (with its data) until the next call.  As in libmpv,
// changes of observed properties (mpv_observe_property: the first change is
// the value at that call) come once the queue is empty, one event per changed
// property, its value in the observed format, MPV_FORMAT_NONE when the
// property is not found or does not convert.
//
// mpv_error_string gives libmpv 0.35's texts, and NULL for -999.
//
// Rendering: API type "sw" only, one context per instance (a second gives
// MPV_ERROR_GENERIC, as in libmpv); a render needs SW_SIZE >= 1x1, SW_FORMAT
// "rgb0", SW_STRIDE >= W*4 and SW_POINTER, else MPV_ERROR_INVALID_PARAMETER.
// Pixel (x, y) of picture n (from 1 per context) is R (x*7 + y) & 255,
// G (y*3 + n) & 255, B (x ^ y) & 255, then 0xAA; row padding is 0xEE.
//
// Aborts, with a message on stderr, on what real libmpv would crash or abort
// on: mpv_terminate_destroy with a live render context, a second
// mpv_initialize, a call on a handle or render context that is not live,
// mpv_free of a pointer not handed out (or freed already).

#include <mpv/client.h>
#include <mpv/render.h>

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A value as the fake keeps it: a scalar of one of the four plain formats,
// or (format MPV_FORMAT_NODE) a builder of a fresh node tree.
struct fake_value {
    mpv_format format = MPV_FORMAT_NONE;
    int flag = 0;
    int64_t i = 0;
    double d = 0;
    std::string s;
    std::function<mpv_node()> tree;
};

struct fake_event {
    int id = 0;
    int error = 0;
    uint64_t reply = 0;
    std::unique_ptr<mpv_event_end_file> end_file;
};

struct mpv_handle {
    bool initialized = false;
    bool initialize_fails = false;
    bool render_create_fails = false;
    std::vector<std::pair<std::string, std::string>> options;
    std::map<std::string, fake_value> props;
    std::deque<fake_event> queue;
    bool hold_replies = false;
    std::deque<fake_event> held;  // replies kept back by fake-hold-replies
    int reply_error = 0;          // from fake-reply-error, for the next reply
    mpv_event_command reply_data{};  // the data of a reply handed out
    mpv_event current{};  // what the last mpv_wait_event returned
    std::unique_ptr<mpv_event_end_file> current_end_file;
    std::string last_command, last_set, last_render;
    uint64_t update_flags = MPV_RENDER_UPDATE_FRAME;
    int64_t render_fails = 0;
    int64_t render_count = 0, swap_count = 0, update_count = 0;
    mpv_render_context *render = nullptr;
    std::map<std::string, mpv_format> observed;
    std::set<std::string> changed;  // observed, change event not yet given
    bool opening = false;
    int64_t reads_while_opening = 0;
    // The property record of the last change event and its value.
    mpv_event_property change{};
    std::string change_name;
    int change_flag = 0;
    int64_t change_int = 0;
    double change_double = 0;
    char *change_text = nullptr;
    mpv_node change_node{};
};

struct mpv_render_context {
    mpv_handle *owner = nullptr;
    int64_t pictures = 0;
    std::vector<std::thread> announcers;  // guarded by g_lock
    // cb_mutex serialises the callback's runs with its replacement.
    std::mutex cb_mutex;
    std::condition_variable cb_wake;
    mpv_render_update_fn cb = nullptr;
    void *cb_ctx = nullptr;
    bool stopping = false;
};

namespace {

enum fake_fn {
    FN_CLIENT_API_VERSION, FN_ERROR_STRING, FN_FREE, FN_FREE_NODE_CONTENTS,
    FN_CREATE, FN_INITIALIZE, FN_TERMINATE_DESTROY, FN_SET_OPTION_STRING,
    FN_COMMAND, FN_SET_PROPERTY, FN_SET_PROPERTY_STRING, FN_GET_PROPERTY,
    FN_GET_PROPERTY_STRING, FN_WAIT_EVENT, FN_RENDER_CREATE,
    FN_RENDER_SET_UPDATE_CALLBACK, FN_RENDER_UPDATE, FN_RENDER_RENDER,
    FN_RENDER_REPORT_SWAP, FN_RENDER_FREE, FN_OBSERVE_PROPERTY, FN_COMMAND_ASYNC, FN_COUNT
};

const char *const fake_fn_names[FN_COUNT] = {
    "mpv_client_api_version", "mpv_error_string", "mpv_free",
    "mpv_free_node_contents", "mpv_create", "mpv_initialize",
    "mpv_terminate_destroy", "mpv_set_option_string", "mpv_command",
    "mpv_set_property", "mpv_set_property_string", "mpv_get_property",
    "mpv_get_property_string", "mpv_wait_event", "mpv_render_context_create",
    "mpv_render_context_set_update_callback", "mpv_render_context_update",
    "mpv_render_context_render", "mpv_render_context_report_swap",
    "mpv_render_context_free", "mpv_observe_property", "mpv_command_async",
};

std::atomic<int64_t> g_calls[FN_COUNT];

std::mutex g_lock;  // guards everything below and every record's fields
std::set<mpv_handle *> g_instances;
std::set<mpv_render_context *> g_contexts;
std::set<void *> g_texts;  // texts handed out, awaiting mpv_free
int64_t g_outstanding = 0;
int64_t g_total_created = 0;
int64_t g_fail_next_create = 0;
// The call armed by fake-fail-call: function and its call number, or -1.
std::atomic<int> g_fail_fn{-1};
std::atomic<int64_t> g_fail_call{0};

// The gate, apart from g_lock: a call waits there holding no lock.
std::mutex g_gate_lock;
std::condition_variable g_gate_wake;
bool g_gate_open = false;     // guarded by g_gate_lock
bool g_gate_exiting = false;  // guarded by g_gate_lock
std::atomic<int64_t> g_gate_waiting{0};
std::once_flag g_gate_exit_once;

void fake_open_gate()
{
    {
        std::lock_guard<std::mutex> lock(g_gate_lock);
        g_gate_open = true;
    }
    g_gate_wake.notify_all();
}

void fake_open_gate_at_exit()
{
    {
        std::lock_guard<std::mutex> lock(g_gate_lock);
        g_gate_exiting = true;
    }
    g_gate_wake.notify_all();
}

void fake_wait_at_gate(bool for_good)
{
    std::call_once(g_gate_exit_once, [] { std::atexit(fake_open_gate_at_exit); });
    {
        std::unique_lock<std::mutex> lock(g_gate_lock);
        g_gate_waiting.fetch_add(1);
        g_gate_wake.wait(lock, [for_good] { return g_gate_open || (g_gate_exiting && !for_good); });
        g_gate_waiting.fetch_sub(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void fake_note_done(const std::string &path, const char *function)
{
    if (path.empty())
        return;
    if (FILE *f = std::fopen(path.c_str(), "a")) {
        std::fprintf(f, "%s\n", function);
        std::fclose(f);
    }
}

// Counts the call; true when it is the armed one, which is then disarmed.
bool fake_count(fake_fn fn)
{
    const int64_t n = g_calls[fn].fetch_add(1, std::memory_order_relaxed) + 1;
    if (g_fail_fn.load(std::memory_order_acquire) != fn ||
        g_fail_call.load(std::memory_order_acquire) != n)
        return false;
    int expected = fn;
    return g_fail_fn.compare_exchange_strong(expected, -1, std::memory_order_acq_rel);
}

// The fake-fail-pending read: answers and disarms before the call counts.
int64_t fake_take_fail_pending()
{
    return g_fail_fn.exchange(-1, std::memory_order_acq_rel) >= 0 ? 1 : 0;
}

[[noreturn]] void fake_die(const char *what)
{
    std::fprintf(stderr, "fake-mpv: %s\n", what);
    std::abort();
}

void fake_check_instance(mpv_handle *h)
{
    if (!g_instances.count(h))
        fake_die("call on a handle that is not a live mpv instance");
}

void fake_check_context(mpv_render_context *r)
{
    if (!g_contexts.count(r))
        fake_die("call on a render context that is not live");
}

// Enumerations of libmpv's headers carry values outside their enumerators
// here (unknown event ids, node tag 77), so they are written as plain ints.
template <class E>
void fake_set_enum(E &field, int v)
{
    static_assert(sizeof(E) == sizeof(int));
    std::memcpy(&field, &v, sizeof v);
}

template <class E>
int fake_enum_int(const E &field)
{
    static_assert(sizeof(E) == sizeof(int));
    int v;
    std::memcpy(&v, &field, sizeof v);
    return v;
}

bool fake_parse_int(const char *text, int64_t &out)
{
    if (!*text)
        return false;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (errno || *end)
        return false;
    out = v;
    return true;
}

bool fake_is_int(int64_t v)
{
    return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
}

bool fake_has_word(const char *list, const std::string &word)
{
    std::string rest = list ? list : "";
    size_t start = 0;
    while (start <= rest.size()) {
        size_t comma = rest.find(',', start);
        if (comma == std::string::npos)
            comma = rest.size();
        if (rest.compare(start, comma - start, word) == 0)
            return true;
        start = comma + 1;
    }
    return false;
}

const std::string *fake_last_option(const mpv_handle *h, const std::string &name)
{
    for (auto it = h->options.rbegin(); it != h->options.rend(); ++it)
        if (it->first == name)
            return &it->second;
    return nullptr;
}

bool fake_option_yes(const mpv_handle *h, const char *name)
{
    const std::string *v = fake_last_option(h, name);
    return v && *v == "yes";
}

// A call held by option NAME: none, at the gate (0), or for good (1).
int fake_gate_hold(const mpv_handle *h, const char *name)
{
    const std::string *v = fake_last_option(h, name);
    return !v ? -1 : *v == "yes" ? 0 : *v == "for-good" ? 1 : -1;
}

// ---- Node trees: every block is malloc'd, freed by fake_free_node. ----

char *fake_dup_text(const char *s)
{
    if (!s)
        return nullptr;
    size_t n = std::strlen(s) + 1;
    char *p = static_cast<char *>(std::malloc(n));
    std::memcpy(p, s, n);
    return p;
}

mpv_node fake_node_tagged(int tag)
{
    mpv_node n{};
    fake_set_enum(n.format, tag);
    return n;
}

mpv_node fake_node_int(int64_t v)
{
    mpv_node n = fake_node_tagged(MPV_FORMAT_INT64);
    n.u.int64 = v;
    return n;
}

mpv_node fake_node_flag(int v)
{
    mpv_node n = fake_node_tagged(MPV_FORMAT_FLAG);
    n.u.flag = v;
    return n;
}

mpv_node fake_node_double(double v)
{
    mpv_node n = fake_node_tagged(MPV_FORMAT_DOUBLE);
    n.u.double_ = v;
    return n;
}

mpv_node fake_node_text(const char *s, mpv_format format = MPV_FORMAT_STRING)
{
    mpv_node n = fake_node_tagged(format);
    n.u.string = fake_dup_text(s);
    return n;
}

// An array (no keys) or a map (one key per value; a key may be NULL).
mpv_node fake_node_list(mpv_format format, const std::vector<mpv_node> &values,
                        const std::vector<const char *> &keys = {})
{
    auto *list = static_cast<mpv_node_list *>(std::calloc(1, sizeof(mpv_node_list)));
    list->num = static_cast<int>(values.size());
    if (!values.empty()) {
        list->values = static_cast<mpv_node *>(std::calloc(values.size(), sizeof(mpv_node)));
        std::memcpy(list->values, values.data(), values.size() * sizeof(mpv_node));
    }
    if (format == MPV_FORMAT_NODE_MAP && !keys.empty()) {
        list->keys = static_cast<char **>(std::calloc(keys.size(), sizeof(char *)));
        for (size_t k = 0; k < keys.size(); k++)
            list->keys[k] = fake_dup_text(keys[k]);
    }
    mpv_node n = fake_node_tagged(format);
    n.u.list = list;
    return n;
}

mpv_node fake_node_bytes(const unsigned char *data, size_t size)
{
    auto *ba = static_cast<mpv_byte_array *>(std::calloc(1, sizeof(mpv_byte_array)));
    if (data) {
        ba->data = std::malloc(size ? size : 1);
        std::memcpy(ba->data, data, size);
    }
    ba->size = size;
    mpv_node n = fake_node_tagged(MPV_FORMAT_BYTE_ARRAY);
    n.u.ba = ba;
    return n;
}

void fake_free_node(mpv_node *n);

void fake_free_list(mpv_node_list *list)
{
    if (!list)
        return;
    for (int k = 0; k < list->num; k++) {
        if (list->values)
            fake_free_node(&list->values[k]);
        if (list->keys)
            std::free(list->keys[k]);
    }
    std::free(list->values);
    std::free(list->keys);
    std::free(list);
}

void fake_free_node(mpv_node *n)
{
    switch (fake_enum_int(n->format)) {
    case MPV_FORMAT_STRING:
    case MPV_FORMAT_OSD_STRING:
        std::free(n->u.string);
        break;
    case MPV_FORMAT_NODE_ARRAY:
    case MPV_FORMAT_NODE_MAP:
        fake_free_list(n->u.list);
        break;
    case MPV_FORMAT_BYTE_ARRAY:
        if (n->u.ba)
            std::free(n->u.ba->data);
        std::free(n->u.ba);
        break;
    default:
        break;
    }
}

mpv_node fake_node_deep()
{
    mpv_node n = fake_node_int(42);
    for (int level = 0; level < 200; level++)
        n = fake_node_list(MPV_FORMAT_NODE_ARRAY, {n});
    return n;
}

mpv_node fake_node_null_list()
{
    mpv_node n = fake_node_tagged(MPV_FORMAT_NODE_ARRAY);
    n.u.list = nullptr;
    return n;
}

struct fake_canned {
    const char *name;
    mpv_node (*build)();
};

const unsigned char fake_bytes[4] = {0x00, 0xff, 0x41, 0x00};

const fake_canned fake_canned_nodes[] = {
    {"fake-node-empty-array", [] { return fake_node_list(MPV_FORMAT_NODE_ARRAY, {}); }},
    {"fake-node-empty-map", [] { return fake_node_list(MPV_FORMAT_NODE_MAP, {}); }},
    {"fake-node-nested", [] {
         mpv_node inner = fake_node_list(MPV_FORMAT_NODE_ARRAY,
                                         {fake_node_flag(1), fake_node_text("x")});
         mpv_node map = fake_node_list(MPV_FORMAT_NODE_MAP, {fake_node_int(1), inner},
                                       {"a", "b"});
         return fake_node_list(MPV_FORMAT_NODE_ARRAY, {map, fake_node_double(2.5)});
     }},
    {"fake-node-map-false",
     [] { return fake_node_list(MPV_FORMAT_NODE_MAP, {fake_node_flag(0)}, {"k"}); }},
    {"fake-node-bytes-empty", [] { return fake_node_bytes(fake_bytes, 0); }},
    {"fake-node-bytes-null", [] { return fake_node_bytes(nullptr, 0); }},
    {"fake-node-bytes", [] { return fake_node_bytes(fake_bytes, sizeof fake_bytes); }},
    {"fake-node-null-string", [] { return fake_node_text(nullptr); }},
    {"fake-node-empty-string", [] { return fake_node_text(""); }},
    {"fake-node-node-tag", [] {
         return fake_node_list(MPV_FORMAT_NODE_ARRAY,
                               {fake_node_int(1), fake_node_tagged(MPV_FORMAT_NODE),
                                fake_node_int(3)});
     }},
    {"fake-node-int64-extremes", [] {
         return fake_node_list(MPV_FORMAT_NODE_ARRAY,
                               {fake_node_int(std::numeric_limits<int64_t>::min()),
                                fake_node_int(std::numeric_limits<int64_t>::max())});
     }},
    {"fake-node-doubles", [] {
         const double inf = std::numeric_limits<double>::infinity();
         return fake_node_list(MPV_FORMAT_NODE_ARRAY,
                               {fake_node_double(std::nan("")), fake_node_double(inf),
                                fake_node_double(-inf), fake_node_double(-0.0)});
     }},
    {"fake-node-null-list", fake_node_null_list},
    {"fake-node-null-key",
     [] { return fake_node_list(MPV_FORMAT_NODE_MAP, {fake_node_int(5)}, {nullptr}); }},
    {"fake-node-dup-keys", [] {
         return fake_node_list(MPV_FORMAT_NODE_MAP, {fake_node_int(1), fake_node_int(2)},
                               {"a", "a"});
     }},
    {"fake-node-osd-string", [] { return fake_node_text("osd", MPV_FORMAT_OSD_STRING); }},
    {"fake-node-deep", fake_node_deep},
    {"fake-node-unknown-tag", [] { return fake_node_tagged(77); }},
};

// ---- Property reads ----

const char *fake_library_path()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&mpv_client_api_version), &info) || !info.dli_fname)
        return "";
    return info.dli_fname;
}

bool fake_read_counter(const mpv_handle *h, const std::string &name, int64_t &out)
{
    const std::string calls = "fake-calls/";
    if (name.starts_with(calls)) {
        for (int fn = 0; fn < FN_COUNT; fn++)
            if (name.compare(calls.size(), std::string::npos, fake_fn_names[fn]) == 0) {
                out = g_calls[fn].load(std::memory_order_relaxed);
                return true;
            }
        return false;
    }
    const std::pair<const char *, int64_t> counters[] = {
        {"fake-live-instances", static_cast<int64_t>(g_instances.size())},
        {"fake-total-created", g_total_created},
        {"fake-live-render-contexts", static_cast<int64_t>(g_contexts.size())},
        {"fake-outstanding-allocs", g_outstanding},
        {"fake-render-count", h->render_count},
        {"fake-swap-count", h->swap_count},
        {"fake-update-count", h->update_count},
        {"fake-reads-while-opening", h->reads_while_opening},
        {"fake-waiting-at-gate", g_gate_waiting.load()},
    };
    for (const auto &[counter, value] : counters)
        if (name == counter) {
            out = value;
            return true;
        }
    return false;
}

bool fake_read_text(const mpv_handle *h, const std::string &name, std::string &out)
{
    const std::string option = "fake-option/";
    if (name.starts_with(option)) {
        const std::string *v = fake_last_option(h, name.substr(option.size()));
        if (v)
            out = *v;
        return v != nullptr;
    }
    const std::pair<const char *, std::string> texts[] = {
        {"fake-library-path", fake_library_path()},
        {"fake-last-command", h->last_command},
        {"fake-last-set", h->last_set},
        {"fake-last-render", h->last_render},
    };
    for (const auto &[text, value] : texts)
        if (name == text) {
            out = value;
            return true;
        }
    return false;
}

mpv_node fake_options_node(const mpv_handle *h)
{
    std::vector<mpv_node> values;
    for (const auto &[name, value] : h->options)
        values.push_back(fake_node_text((name + "=" + value).c_str()));
    return fake_node_list(MPV_FORMAT_NODE_ARRAY, values);
}

int fake_lookup(const mpv_handle *h, const std::string &name, fake_value &v)
{
    if (name.starts_with("fake-missing"))
        return MPV_ERROR_PROPERTY_NOT_FOUND;
    if (fake_read_counter(h, name, v.i)) {
        v.format = MPV_FORMAT_INT64;
        return 0;
    }
    if (fake_read_text(h, name, v.s)) {
        v.format = MPV_FORMAT_STRING;
        return 0;
    }
    if (name.starts_with("fake-option/"))
        return MPV_ERROR_PROPERTY_NOT_FOUND;
    if (name == "fake-options") {
        v.format = MPV_FORMAT_NODE;
        v.tree = [h] { return fake_options_node(h); };
        return 0;
    }
    for (const fake_canned &c : fake_canned_nodes)
        if (name == c.name) {
            v.format = MPV_FORMAT_NODE;
            v.tree = c.build;
            return 0;
        }
    auto it = h->props.find(name);
    if (it == h->props.end())
        return MPV_ERROR_PROPERTY_NOT_FOUND;
    v = it->second;
    return 0;
}

std::string fake_format_text(const fake_value &v)
{
    char buf[64];
    switch (v.format) {
    case MPV_FORMAT_FLAG:
        return v.flag ? "yes" : "no";
    case MPV_FORMAT_INT64:
        std::snprintf(buf, sizeof buf, "%" PRId64, v.i);
        return buf;
    case MPV_FORMAT_DOUBLE:
        std::snprintf(buf, sizeof buf, "%f", v.d);
        return buf;
    default:
        return v.s;
    }
}

char *fake_hand_out_text(const std::string &text)
{
    char *p = fake_dup_text(text.c_str());
    g_texts.insert(p);
    g_outstanding++;
    return p;
}

mpv_node fake_make_node(const fake_value &v)
{
    switch (v.format) {
    case MPV_FORMAT_FLAG:
        return fake_node_flag(v.flag);
    case MPV_FORMAT_INT64:
        return fake_node_int(v.i);
    case MPV_FORMAT_DOUBLE:
        return fake_node_double(v.d);
    case MPV_FORMAT_STRING:
        return fake_node_text(v.s.c_str());
    default:
        return v.tree();
    }
}

// libmpv 0.35 truncates a double read as int64 when it fits.
bool fake_double_fits(double d)
{
    return d >= -9223372036854775808.0 && d < 9223372036854775808.0;
}

// Converts as libmpv 0.35 does (measured): int64 and double into each other,
// every scalar into a string and a node, a flag into nothing else; a tree
// reads only as a node.
int fake_convert(const fake_value &v, mpv_format want, void *data)
{
    const mpv_format have = v.format;
    switch (want) {
    case MPV_FORMAT_FLAG:
        if (have != MPV_FORMAT_FLAG)
            return MPV_ERROR_PROPERTY_FORMAT;
        *static_cast<int *>(data) = v.flag;
        return 0;
    case MPV_FORMAT_INT64:
        if (have == MPV_FORMAT_DOUBLE && fake_double_fits(v.d)) {
            *static_cast<int64_t *>(data) = static_cast<int64_t>(v.d);
            return 0;
        }
        if (have != MPV_FORMAT_INT64)
            return MPV_ERROR_PROPERTY_FORMAT;
        *static_cast<int64_t *>(data) = v.i;
        return 0;
    case MPV_FORMAT_DOUBLE:
        if (have != MPV_FORMAT_INT64 && have != MPV_FORMAT_DOUBLE)
            return MPV_ERROR_PROPERTY_FORMAT;
        *static_cast<double *>(data) = have == MPV_FORMAT_INT64 ? static_cast<double>(v.i) : v.d;
        return 0;
    case MPV_FORMAT_STRING:
    case MPV_FORMAT_OSD_STRING:
        if (have == MPV_FORMAT_NODE)
            return MPV_ERROR_PROPERTY_FORMAT;
        *static_cast<char **>(data) = fake_hand_out_text(fake_format_text(v));
        return 0;
    case MPV_FORMAT_NODE:
        *static_cast<mpv_node *>(data) = fake_make_node(v);
        g_outstanding++;
        return 0;
    default:
        return MPV_ERROR_PROPERTY_FORMAT;
    }
}

// ---- Property writes ----

bool fake_value_from(mpv_format format, const void *data, fake_value &v)
{
    v.format = format;
    switch (format) {
    case MPV_FORMAT_FLAG:
        v.flag = *static_cast<const int *>(data);
        return true;
    case MPV_FORMAT_INT64:
        v.i = *static_cast<const int64_t *>(data);
        return true;
    case MPV_FORMAT_DOUBLE:
        v.d = *static_cast<const double *>(data);
        return true;
    case MPV_FORMAT_STRING: {
        const char *s = *static_cast<const char *const *>(data);
        if (!s)
            return false;
        v.s = s;
        return true;
    }
    default:
        return false;
    }
}

std::string fake_describe_set(const char *name, const fake_value &v)
{
    char buf[64];
    switch (v.format) {
    case MPV_FORMAT_FLAG:
        std::snprintf(buf, sizeof buf, "%d", v.flag);
        return std::string("flag ") + name + " " + buf;
    case MPV_FORMAT_INT64:
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.i));
        return std::string("int64 ") + name + " " + buf;
    case MPV_FORMAT_DOUBLE:
        std::snprintf(buf, sizeof buf, "%.17g", v.d);
        return std::string("double ") + name + " " + buf;
    default:
        return std::string("string ") + name + " " + v.s;
    }
}

int fake_set(mpv_handle *h, const char *name, mpv_format format, const void *data)
{
    fake_value v;
    if (!name || !data)
        return MPV_ERROR_INVALID_PARAMETER;
    if (!fake_value_from(format, data, v))
        return MPV_ERROR_PROPERTY_FORMAT;
    h->last_set = fake_describe_set(name, v);
    const std::string key = name;
    if (key.starts_with("fake-missing"))
        return MPV_ERROR_PROPERTY_NOT_FOUND;
    if (key == "fake-set-fails")
        return MPV_ERROR_PROPERTY_FORMAT;
    h->props[key] = v;
    if (h->observed.count(key))
        h->changed.insert(key);
    return 0;
}

// ---- Change events of observed properties (owned by the fake, as libmpv's
// event data is by libmpv: not counted among the allocations handed out) ----

void fake_release_change(mpv_handle *h)
{
    std::free(h->change_text);
    h->change_text = nullptr;
    fake_free_node(&h->change_node);
    h->change_node = mpv_node{};
}

// Fills h->change with NAME's value in FORMAT; the data stays null when
// there is none.
void fake_fill_change(mpv_handle *h, const std::string &name, mpv_format format)
{
    h->change_name = name;
    h->change = mpv_event_property{};
    h->change.name = h->change_name.c_str();
    fake_value v;
    if (fake_lookup(h, name, v) < 0)
        return;
    void *data = nullptr;
    switch (format) {
    case MPV_FORMAT_FLAG:
        data = v.format == MPV_FORMAT_FLAG ? (h->change_flag = v.flag, &h->change_flag) : nullptr;
        break;
    case MPV_FORMAT_INT64:
        data = fake_convert(v, format, &h->change_int) == 0 ? &h->change_int : nullptr;
        break;
    case MPV_FORMAT_DOUBLE:
        data = fake_convert(v, format, &h->change_double) == 0 ? &h->change_double : nullptr;
        break;
    case MPV_FORMAT_STRING:
        if (v.format != MPV_FORMAT_NODE) {
            h->change_text = fake_dup_text(fake_format_text(v).c_str());
            data = &h->change_text;
        }
        break;
    case MPV_FORMAT_NODE:
        h->change_node = fake_make_node(v);
        data = &h->change_node;
        break;
    default:
        break;
    }
    if (data) {
        h->change.format = format;
        h->change.data = data;
    }
}

// ---- Commands ----

void fake_queue(mpv_handle *h, int id, int error, std::unique_ptr<mpv_event_end_file> data)
{
    fake_event e;
    e.id = id;
    e.error = error;
    e.end_file = std::move(data);
    h->queue.push_back(std::move(e));
}

void fake_announce_loop(mpv_render_context *r, int64_t count, int64_t interval_us)
{
    std::unique_lock<std::mutex> lock(r->cb_mutex);
    for (int64_t k = 0; k < count && !r->stopping; k++) {
        if (k > 0 && r->cb_wake.wait_for(lock, std::chrono::microseconds(interval_us),
                                         [r] { return r->stopping; }))
            break;
        if (r->cb)
            r->cb(r->cb_ctx);
    }
}

using fake_args = std::vector<int64_t>;

int fake_cmd_fail_next_create(mpv_handle *, const fake_args &a)
{
    if (a[0] < 0)
        return MPV_ERROR_INVALID_PARAMETER;
    g_fail_next_create = a[0];
    return 0;
}

int fake_cmd_fail(mpv_handle *, const fake_args &a)
{
    return fake_is_int(a[0]) ? static_cast<int>(a[0]) : MPV_ERROR_INVALID_PARAMETER;
}

int fake_cmd_queue_event(mpv_handle *h, const fake_args &a)
{
    const int64_t count = a.size() > 1 ? a[1] : 1;
    if (!fake_is_int(a[0]) || count < 0)
        return MPV_ERROR_INVALID_PARAMETER;
    for (int64_t k = 0; k < count; k++)
        fake_queue(h, static_cast<int>(a[0]), 0, nullptr);
    return 0;
}

int fake_cmd_queue_end_file(mpv_handle *h, const fake_args &a)
{
    if (!fake_is_int(a[0]) || !fake_is_int(a[1]))
        return MPV_ERROR_INVALID_PARAMETER;
    auto data = std::make_unique<mpv_event_end_file>();
    fake_set_enum(data->reason, static_cast<int>(a[0]));
    data->error = static_cast<int>(a[1]);
    const int other = data->error == -1 ? -20 : -1;
    fake_queue(h, MPV_EVENT_END_FILE, other, std::move(data));
    return 0;
}

int fake_cmd_queue_end_file_null(mpv_handle *h, const fake_args &)
{
    fake_queue(h, MPV_EVENT_END_FILE, 0, nullptr);
    return 0;
}

int fake_cmd_update_flags(mpv_handle *h, const fake_args &a)
{
    h->update_flags = static_cast<uint64_t>(a[0]);
    return 0;
}

int fake_cmd_render_fails(mpv_handle *h, const fake_args &a)
{
    if (a[0] < 0)
        return MPV_ERROR_INVALID_PARAMETER;
    h->render_fails = a[0];
    return 0;
}

int fake_cmd_open_gate(mpv_handle *, const fake_args &)
{
    fake_open_gate();
    return 0;
}

int fake_cmd_announce(mpv_handle *h, const fake_args &a)
{
    if (!h->render || a[0] < 0 || a[1] < 0)
        return MPV_ERROR_INVALID_PARAMETER;
    h->render->announcers.emplace_back(fake_announce_loop, h->render, a[0], a[1]);
    return 0;
}

int fake_cmd_hold_replies(mpv_handle *h, const fake_args &a)
{
    h->hold_replies = a[0] != 0;
    if (!h->hold_replies)
        while (!h->held.empty()) {
            h->queue.push_back(std::move(h->held.front()));
            h->held.pop_front();
        }
    return 0;
}

int fake_cmd_reply_error(mpv_handle *h, const fake_args &a)
{
    if (a[0] >= 0 || a[0] < std::numeric_limits<int>::min())
        return MPV_ERROR_INVALID_PARAMETER;
    h->reply_error = static_cast<int>(a[0]);
    return 0;
}

struct fake_command {
    const char *name;
    size_t min_args, max_args;
    int (*run)(mpv_handle *, const fake_args &);
};

const fake_command fake_commands[] = {
    {"fake-fail-next-create", 1, 1, fake_cmd_fail_next_create},
    {"fake-fail", 1, 1, fake_cmd_fail},
    {"fake-queue-event", 1, 2, fake_cmd_queue_event},
    {"fake-queue-end-file", 2, 2, fake_cmd_queue_end_file},
    {"fake-queue-end-file-null", 0, 0, fake_cmd_queue_end_file_null},
    {"fake-update-flags", 1, 1, fake_cmd_update_flags},
    {"fake-render-fails", 1, 1, fake_cmd_render_fails},
    {"fake-announce", 2, 2, fake_cmd_announce},
    {"fake-open-gate", 0, 0, fake_cmd_open_gate},
    {"fake-hold-replies", 1, 1, fake_cmd_hold_replies},
    {"fake-reply-error", 1, 1, fake_cmd_reply_error},
};

int fake_run_control(mpv_handle *h, const fake_command &c, const char **args)
{
    fake_args nums;
    for (const char **a = args + 1; *a; a++) {
        int64_t v;
        if (!fake_parse_int(*a, v))
            return MPV_ERROR_INVALID_PARAMETER;
        nums.push_back(v);
    }
    if (nums.size() < c.min_args || nums.size() > c.max_args)
        return MPV_ERROR_INVALID_PARAMETER;
    return c.run(h, nums);
}

int fake_cmd_fail_call(const char **args)
{
    int64_t n = 0;
    if (!args[1] || !args[2] || args[3] || !fake_parse_int(args[2], n) || n < 1)
        return MPV_ERROR_INVALID_PARAMETER;
    for (int fn = 0; fn < FN_COUNT; fn++)
        if (std::strcmp(args[1], fake_fn_names[fn]) == 0) {
            g_fail_call.store(g_calls[fn].load(std::memory_order_relaxed) + n,
                              std::memory_order_release);
            g_fail_fn.store(fn, std::memory_order_release);
            return 0;
        }
    return MPV_ERROR_INVALID_PARAMETER;
}

int fake_cmd_change(mpv_handle *h, const char **args)
{
    if (!args[1] || !args[2] || !args[3] || args[4])
        return MPV_ERROR_INVALID_PARAMETER;
    const std::string type = args[2];
    fake_value v;
    if (type == "string") {
        v.format = MPV_FORMAT_STRING;
        v.s = args[3];
    } else if (type == "double") {
        char *end = nullptr;
        v.format = MPV_FORMAT_DOUBLE;
        v.d = std::strtod(args[3], &end);
        if (end == args[3] || *end)
            return MPV_ERROR_INVALID_PARAMETER;
    } else if (type == "int64" || type == "flag") {
        int64_t n = 0;
        if (!fake_parse_int(args[3], n))
            return MPV_ERROR_INVALID_PARAMETER;
        v.format = type == "flag" ? MPV_FORMAT_FLAG : MPV_FORMAT_INT64;
        v.i = n;
        v.flag = n != 0;
    } else {
        return MPV_ERROR_INVALID_PARAMETER;
    }
    h->props[args[1]] = v;
    if (h->observed.count(args[1]))
        h->changed.insert(args[1]);
    return 0;
}

int fake_run_command(mpv_handle *h, const char **args)
{
    const std::string name = args[0];
    if (name == "fake-fail-call")
        return fake_cmd_fail_call(args);
    if (name == "fake-change")
        return fake_cmd_change(h, args);
    if (name == "loadfile")
        h->opening = true;
    for (const fake_command &c : fake_commands)
        if (name == c.name)
            return fake_run_control(h, c, args);
    if (name.starts_with("fake-unknown"))
        return MPV_ERROR_INVALID_PARAMETER;
    std::string line = args[0];
    for (const char **a = args + 1; *a; a++)
        line = line + " " + *a;
    h->last_command = line;
    return 0;
}

// ---- Rendering ----

struct fake_target {
    const int *size = nullptr;
    const char *format = nullptr;
    const size_t *stride = nullptr;
    void *pointer = nullptr;
    const int *block = nullptr;
    std::string types;
};

fake_target fake_read_target(const mpv_render_param *params)
{
    fake_target t;
    for (const mpv_render_param *p = params; p && p->type != MPV_RENDER_PARAM_INVALID; p++) {
        t.types += (t.types.empty() ? "" : ",") + std::to_string(fake_enum_int(p->type));
        switch (p->type) {
        case MPV_RENDER_PARAM_SW_SIZE:
            t.size = static_cast<const int *>(p->data);
            break;
        case MPV_RENDER_PARAM_SW_FORMAT:
            t.format = static_cast<const char *>(p->data);
            break;
        case MPV_RENDER_PARAM_SW_STRIDE:
            t.stride = static_cast<const size_t *>(p->data);
            break;
        case MPV_RENDER_PARAM_SW_POINTER:
            t.pointer = p->data;
            break;
        case MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME:
            t.block = static_cast<const int *>(p->data);
            break;
        default:
            break;
        }
    }
    return t;
}

std::string fake_describe_render(const fake_target &t)
{
    const std::string none = "-";
    std::string s = t.size ? std::to_string(t.size[0]) + " " + std::to_string(t.size[1])
                           : none + " " + none;
    s += " " + (t.stride ? std::to_string(*t.stride) : none);
    s += " " + (t.format ? std::string(t.format) : none);
    s += " " + std::to_string(t.block ? *t.block : -1);
    s += " " + (t.types.empty() ? none : t.types);
    return s;
}

bool fake_target_valid(const fake_target &t)
{
    return t.size && t.size[0] >= 1 && t.size[1] >= 1 && t.format &&
           std::strcmp(t.format, "rgb0") == 0 && t.stride &&
           *t.stride >= static_cast<size_t>(t.size[0]) * 4 && t.pointer;
}

void fake_paint(const fake_target &t, int64_t n)
{
    const size_t w = static_cast<size_t>(t.size[0]), h = static_cast<size_t>(t.size[1]);
    for (size_t y = 0; y < h; y++) {
        unsigned char *row = static_cast<unsigned char *>(t.pointer) + y * *t.stride;
        for (size_t x = 0; x < w; x++) {
            row[x * 4 + 0] = static_cast<unsigned char>(x * 7 + y);
            row[x * 4 + 1] = static_cast<unsigned char>(y * 3 + static_cast<size_t>(n));
            row[x * 4 + 2] = static_cast<unsigned char>(x ^ y);
            row[x * 4 + 3] = 0xAA;
        }
        std::memset(row + w * 4, 0xEE, *t.stride - w * 4);
    }
}

void fake_count_opening_read(mpv_handle *h, const char *name)
{
    if (h->opening && std::strncmp(name, "fake-", 5) != 0)
        h->reads_while_opening++;
}

const char *fake_render_api(const mpv_render_param *params)
{
    for (const mpv_render_param *p = params; p->type != MPV_RENDER_PARAM_INVALID; p++)
        if (p->type == MPV_RENDER_PARAM_API_TYPE)
            return static_cast<const char *>(p->data);
    return nullptr;
}

// VOPA_FAKE_MPV_LOAD_HANGS: a load that never ends.
__attribute__((constructor)) void fake_load_hangs()
{
    const char *path = std::getenv("VOPA_FAKE_MPV_LOAD_HANGS");
    if (!path || !*path)
        return;
    if (FILE *f = std::fopen(path, "w"))
        std::fclose(f);
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

// ---- The exported libmpv functions ----

extern "C" {

unsigned long mpv_client_api_version(void)
{
    if (fake_count(FN_CLIENT_API_VERSION))
        return 99UL << 16;
    return (99UL << 16) | 7UL;
}

const char *mpv_error_string(int error)
{
    if (fake_count(FN_ERROR_STRING))
        return nullptr;
    static const char *const texts[] = {
        "success",
        "event queue full",
        "memory allocation failed",
        "core not uninitialized",
        "invalid parameter",
        "option not found",
        "unsupported format for accessing option",
        "error setting option",
        "property not found",
        "unsupported format for accessing property",
        "property unavailable",
        "error accessing property",
        "error running command",
        "loading failed",
        "audio output initialization failed",
        "video output initialization failed",
        "no audio or video data played",
        "unrecognized file format",
        "not supported",
        "operation not implemented",
        "something happened",
    };
    if (error == -999)
        return nullptr;
    if (error >= 0)
        return texts[0];
    if (-error < static_cast<int>(sizeof texts / sizeof texts[0]))
        return texts[-error];
    return "unknown error";
}

void mpv_free(void *data)
{
    fake_count(FN_FREE);
    if (!data)
        return;
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_texts.erase(data))
        fake_die("mpv_free of a pointer that was not handed out, or was freed already");
    std::free(data);
    g_outstanding--;
}

void mpv_free_node_contents(mpv_node *node)
{
    fake_count(FN_FREE_NODE_CONTENTS);
    if (!node || fake_enum_int(node->format) == MPV_FORMAT_NONE)
        return;
    std::lock_guard<std::mutex> lock(g_lock);
    fake_free_node(node);
    *node = mpv_node{};
    g_outstanding--;
}

mpv_handle *mpv_create(void)
{
    if (fake_count(FN_CREATE))
        return nullptr;
    std::lock_guard<std::mutex> lock(g_lock);
    const char *scenario = std::getenv("VOPA_FAKE_MPV_SCENARIO");
    if (fake_has_word(scenario, "create-fails"))
        return nullptr;
    if (g_fail_next_create > 0) {
        g_fail_next_create--;
        return nullptr;
    }
    auto *h = new mpv_handle;
    h->initialize_fails = fake_has_word(scenario, "initialize-fails");
    h->render_create_fails = fake_has_word(scenario, "render-create-fails");
    g_instances.insert(h);
    g_total_created++;
    return h;
}

int mpv_initialize(mpv_handle *ctx)
{
    const bool fail = fake_count(FN_INITIALIZE);
    std::lock_guard<std::mutex> lock(g_lock);
    fake_check_instance(ctx);
    if (fail)
        return MPV_ERROR_GENERIC;
    if (ctx->initialized)
        fake_die("mpv_initialize called twice (libmpv asserts here)");
    if (ctx->initialize_fails || fake_option_yes(ctx, "fake-initialize-fails"))
        return MPV_ERROR_INVALID_PARAMETER;
    ctx->initialized = true;
    return 0;
}

void mpv_terminate_destroy(mpv_handle *ctx)
{
    fake_count(FN_TERMINATE_DESTROY);
    if (!ctx)
        return;
    int hold;
    std::string done;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        fake_check_instance(ctx);
        hold = fake_gate_hold(ctx, "fake-terminate-blocks");
        const std::string *path = fake_last_option(ctx, "fake-done-file");
        done = path ? *path : "";
    }
    if (hold >= 0)
        fake_wait_at_gate(hold == 1);
    {
        std::lock_guard<std::mutex> lock(g_lock);
        fake_check_instance(ctx);
        if (ctx->render)
            fake_die("mpv_terminate_destroy while a render context is alive "
                     "(libmpv aborts here too)");
        fake_release_change(ctx);
        g_instances.erase(ctx);
        delete ctx;
    }
    fake_note_done(done, "mpv_terminate_destroy");
}

int mpv_set_option_string(mpv_handle *ctx, const char *name, const char *data)
{
    const bool fail = fake_count(FN_SET_OPTION_STRING);
    std::lock_guard<std::mutex> lock(g_lock);
    fake_check_instance(ctx);
    if (fail)
        return MPV_ERROR_OPTION_ERROR;
    if (!name || !data)
        return MPV_ERROR_INVALID_PARAMETER;
    ctx->options.emplace_back(name, data);
    return 0;
}

int mpv_command(mpv_handle *ctx, const char **args)
{
    const bool fail = fake_count(FN_COMMAND);
    std::lock_guard<std::mutex> lock(g_lock);
    fake_check_instance(ctx);
    if (fail)
        return MPV_ERROR_COMMAND;
    if (!args || !args[0])
        return MPV_ERROR_INVALID_PARAMETER;
    return fake_run_command(ctx, args);
}

int mpv_command_async(mpv_handle *ctx, uint64_t reply_userdata, const char **args)
{
    const bool fail = fake_count(FN_COMMAND_ASYNC);
    std::lock_guard<std::mutex> lock(g_lock);
    fake_check_instance(ctx);
    if (fail)
        return MPV_ERROR_NOMEM;
    if (!args || !args[0])
        return MPV_ERROR_INVALID_PARAMETER;
    const int status = fake_run_command(ctx, args);
    if (status == MPV_ERROR_INVALID_PARAMETER)
        return status;
    fake_event reply;
    reply.id = MPV_EVENT_COMMAND_REPLY;
    reply.error = ctx->reply_error < 0 ? ctx->reply_error : status;
    reply.reply = reply_userdata;
    ctx->reply_error = 0;
    (ctx->hold_replies ? ctx->held : ctx->queue).push_back(std::move(reply));
    return 0;
}

int mpv_set_property(mpv_handle *ctx, const char *name, mpv_format format, void *data)
{
    const bool fail = fake_count(FN_SET_PROPERTY);
    std::lock_guard<std::mutex> lock(g_lock);
    fake_check_instance(ctx);
    if (fail)
        return MPV_ERROR_PROPERTY_ERROR;
    return fake_set(ctx, name, format, data);
}

int mpv_set_property_string(mpv_handle *ctx, const char *name, const char *data)
{
    const bool fail = fake_count(FN_SET_PROPERTY_STRING);
    std::lock_guard<std::mutex> lock(g_lock);
    fake_check_instance(ctx);
    if (fail)
        return MPV_ERROR_PROPERTY_ERROR;
    if (!data)
        return MPV_ERROR_INVALID_PARAMETER;
    return fake_set(ctx, name, MPV_FORMAT_STRING, &data);
}

int mpv_get_property(mpv_handle *ctx, const char *name, mpv_format format, void *data)
{
    const int64_t pending = name && std::strcmp(name, "fake-fail-pending") == 0 ? fake_take_fail_pending() : -1;
    const bool fail = fake_count(FN_GET_PROPERTY);
    std::lock_guard<std::mutex> lock(g_lock);
    fake_check_instance(ctx);
    if (!name || !data)
        return MPV_ERROR_INVALID_PARAMETER;
    fake_count_opening_read(ctx, name);
    if (pending >= 0) {
        fake_value v;
        v.format = MPV_FORMAT_INT64;
        v.i = pending;
        return fake_convert(v, format, data);
    }
    if (fail)
        return MPV_ERROR_PROPERTY_UNAVAILABLE;
    fake_value v;
    const int err = fake_lookup(ctx, name, v);
    return err < 0 ? err : fake_convert(v, format, data);
}

char *mpv_get_property_string(mpv_handle *ctx, const char *name)
{
    const bool fail = fake_count(FN_GET_PROPERTY_STRING);
    std::lock_guard<std::mutex> lock(g_lock);
    fake_check_instance(ctx);
    if (fail)
        return nullptr;
    if (name)
        fake_count_opening_read(ctx, name);
    fake_value v;
    char *text = nullptr;
    if (!name || fake_lookup(ctx, name, v) < 0 || fake_convert(v, MPV_FORMAT_STRING, &text) < 0)
        return nullptr;
    return text;
}

mpv_event *mpv_wait_event(mpv_handle *ctx, double timeout)
{
    (void)timeout;  // never blocks
    const bool fail = fake_count(FN_WAIT_EVENT);
    std::lock_guard<std::mutex> lock(g_lock);
    fake_check_instance(ctx);
    ctx->current = mpv_event{};
    ctx->current_end_file.reset();
    fake_release_change(ctx);
    if (fail) {
        fake_set_enum(ctx->current.event_id, 999);
        ctx->current.error = MPV_ERROR_GENERIC;
    } else if (!ctx->queue.empty()) {
        fake_event &e = ctx->queue.front();
        fake_set_enum(ctx->current.event_id, e.id);
        ctx->current.error = e.error;
        ctx->current_end_file = std::move(e.end_file);
        ctx->current.data = ctx->current_end_file.get();
        if (e.id == MPV_EVENT_COMMAND_REPLY) {
            ctx->current.reply_userdata = e.reply;
            ctx->reply_data = mpv_event_command{};
            ctx->current.data = &ctx->reply_data;
        }
        if (e.id == MPV_EVENT_PLAYBACK_RESTART || e.id == MPV_EVENT_END_FILE)
            ctx->opening = false;
        ctx->queue.pop_front();
    } else if (!ctx->changed.empty()) {
        const std::string name = *ctx->changed.begin();
        ctx->changed.erase(ctx->changed.begin());
        fake_fill_change(ctx, name, ctx->observed[name]);
        ctx->current.event_id = MPV_EVENT_PROPERTY_CHANGE;
        ctx->current.data = &ctx->change;
    }
    return &ctx->current;
}

int mpv_observe_property(mpv_handle *mpv, uint64_t reply_userdata, const char *name,
                         mpv_format format)
{
    (void)reply_userdata;
    const bool fail = fake_count(FN_OBSERVE_PROPERTY);
    std::lock_guard<std::mutex> lock(g_lock);
    fake_check_instance(mpv);
    if (fail)
        return MPV_ERROR_NOMEM;
    if (!name || format < MPV_FORMAT_NONE || format > MPV_FORMAT_NODE)
        return MPV_ERROR_PROPERTY_FORMAT;
    mpv->observed[name] = format;
    mpv->changed.insert(name);
    return 0;
}

int mpv_render_context_create(mpv_render_context **res, mpv_handle *mpv,
                              mpv_render_param *params)
{
    const bool fail = fake_count(FN_RENDER_CREATE);
    std::lock_guard<std::mutex> lock(g_lock);
    fake_check_instance(mpv);
    if (!res || !params)
        return MPV_ERROR_INVALID_PARAMETER;
    if (fail)
        return MPV_ERROR_NOT_IMPLEMENTED;
    if (mpv->render_create_fails || fake_option_yes(mpv, "fake-render-create-fails"))
        return MPV_ERROR_NOT_IMPLEMENTED;
    const char *api = fake_render_api(params);
    if (!api || std::strcmp(api, MPV_RENDER_API_TYPE_SW) != 0)
        return MPV_ERROR_NOT_IMPLEMENTED;
    if (mpv->render)
        return MPV_ERROR_GENERIC;  // one render context per core, as in libmpv
    auto *r = new mpv_render_context;
    r->owner = mpv;
    mpv->render = r;
    g_contexts.insert(r);
    *res = r;
    return 0;
}

void mpv_render_context_set_update_callback(mpv_render_context *ctx,
                                            mpv_render_update_fn callback,
                                            void *callback_ctx)
{
    fake_count(FN_RENDER_SET_UPDATE_CALLBACK);
    std::lock_guard<std::mutex> lock(g_lock);
    fake_check_context(ctx);
    std::lock_guard<std::mutex> cb_lock(ctx->cb_mutex);
    ctx->cb = callback;
    ctx->cb_ctx = callback_ctx;
}

uint64_t mpv_render_context_update(mpv_render_context *ctx)
{
    const bool fail = fake_count(FN_RENDER_UPDATE);
    std::lock_guard<std::mutex> lock(g_lock);
    fake_check_context(ctx);
    ctx->owner->update_count++;
    if (fail)
        return 0;
    return ctx->owner->update_flags;
}

int mpv_render_context_render(mpv_render_context *ctx, mpv_render_param *params)
{
    const bool fail = fake_count(FN_RENDER_RENDER);
    std::lock_guard<std::mutex> lock(g_lock);
    fake_check_context(ctx);
    mpv_handle *h = ctx->owner;
    const fake_target t = fake_read_target(params);
    h->last_render = fake_describe_render(t);
    if (!fake_target_valid(t))
        return MPV_ERROR_INVALID_PARAMETER;
    if (fail)
        return MPV_ERROR_GENERIC;
    if (h->render_fails > 0) {
        h->render_fails--;
        return MPV_ERROR_GENERIC;
    }
    ctx->pictures++;
    h->render_count++;
    fake_paint(t, ctx->pictures);
    return 0;
}

void mpv_render_context_report_swap(mpv_render_context *ctx)
{
    fake_count(FN_RENDER_REPORT_SWAP);
    std::lock_guard<std::mutex> lock(g_lock);
    fake_check_context(ctx);
    ctx->owner->swap_count++;
}

#ifndef FAKE_MPV_OMIT_RENDER_FREE
void mpv_render_context_free(mpv_render_context *ctx)
{
    fake_count(FN_RENDER_FREE);
    if (!ctx)
        return;
    int hold;
    std::string done;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        fake_check_context(ctx);
        hold = fake_gate_hold(ctx->owner, "fake-render-free-blocks");
        const std::string *path = fake_last_option(ctx->owner, "fake-done-file");
        done = path ? *path : "";
    }
    if (hold >= 0)
        fake_wait_at_gate(hold == 1);
    {
        std::lock_guard<std::mutex> lock(g_lock);
        fake_check_context(ctx);
        g_contexts.erase(ctx);
        ctx->owner->render = nullptr;
    }
    // The announcers take only cb_mutex, so they are stopped outside g_lock.
    {
        std::lock_guard<std::mutex> cb_lock(ctx->cb_mutex);
        ctx->stopping = true;
    }
    ctx->cb_wake.notify_all();
    for (std::thread &t : ctx->announcers)
        t.join();
    delete ctx;
    fake_note_done(done, "mpv_render_context_free");
}
#endif

}  // extern "C"
