// Checks that libfake-mpv.so does what its header comment promises, through
// dlopen as the module will load it.

#include <mpv/client.h>
#include <mpv/render.h>

#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Table of entry points typed with decltype on the real header declarations, so a changed libmpv
// signature changes the pointer type here, and nothing has to be linked against libmpv. The
// function pointers have no initial value: they may be called only once lib is known to be
// non-null.
struct fake_api {
    // Null means that dlopen failed. SetUp tests this before a test body may call through the
    // table.
    void *lib = nullptr;
    decltype(&mpv_client_api_version) client_api_version;
    decltype(&mpv_error_string) error_string;
    decltype(&mpv_free) free;
    decltype(&mpv_free_node_contents) free_node_contents;
    decltype(&mpv_create) create;
    decltype(&mpv_initialize) initialize;
    decltype(&mpv_terminate_destroy) terminate_destroy;
    decltype(&mpv_set_option_string) set_option_string;
    decltype(&mpv_command) command;
    decltype(&mpv_command_async) command_async;
    decltype(&mpv_set_property) set_property;
    decltype(&mpv_set_property_string) set_property_string;
    decltype(&mpv_get_property) get_property;
    decltype(&mpv_get_property_string) get_property_string;
    decltype(&mpv_wait_event) wait_event;
    decltype(&mpv_render_context_create) render_create;
    decltype(&mpv_render_context_set_update_callback) render_set_update_callback;
    decltype(&mpv_render_context_update) render_update;
    decltype(&mpv_render_context_render) render;
    decltype(&mpv_render_context_report_swap) render_report_swap;
    decltype(&mpv_render_context_free) render_free;
};

// F is deduced from the slot, so the void pointer from dlsym is cast to exactly the type declared
// in fake_api. A name that is not found leaves a null slot and gives no report here.
template <class F>
void bind(void *lib, F &slot, const char *name)
{
    slot = reinterpret_cast<F>(dlsym(lib, name));
}

fake_api load_fake()
{
    fake_api a;
    // RTLD_NOW makes unresolved references fail at this point instead of at a later call.
    // RTLD_LOCAL keeps the mpv_ names out of the global scope, which matters because another
    // library with the same names is opened beside this one in ErrorTextsMatchRealLibmpv.
    a.lib = dlopen(FAKE_MPV_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!a.lib)
        return a;
    bind(a.lib, a.client_api_version, "mpv_client_api_version");
    bind(a.lib, a.error_string, "mpv_error_string");
    bind(a.lib, a.free, "mpv_free");
    bind(a.lib, a.free_node_contents, "mpv_free_node_contents");
    bind(a.lib, a.create, "mpv_create");
    bind(a.lib, a.initialize, "mpv_initialize");
    bind(a.lib, a.terminate_destroy, "mpv_terminate_destroy");
    bind(a.lib, a.set_option_string, "mpv_set_option_string");
    bind(a.lib, a.command, "mpv_command");
    bind(a.lib, a.command_async, "mpv_command_async");
    bind(a.lib, a.set_property, "mpv_set_property");
    bind(a.lib, a.set_property_string, "mpv_set_property_string");
    bind(a.lib, a.get_property, "mpv_get_property");
    bind(a.lib, a.get_property_string, "mpv_get_property_string");
    bind(a.lib, a.wait_event, "mpv_wait_event");
    bind(a.lib, a.render_create, "mpv_render_context_create");
    bind(a.lib, a.render_set_update_callback, "mpv_render_context_set_update_callback");
    bind(a.lib, a.render_update, "mpv_render_context_update");
    bind(a.lib, a.render, "mpv_render_context_render");
    bind(a.lib, a.render_report_swap, "mpv_render_context_report_swap");
    bind(a.lib, a.render_free, "mpv_render_context_free");
    return a;
}

// Loads the fake on first use and keeps it open for the rest of the process. The tests in one
// process therefore share the library and its counters, which is why they compare counts with a
// value read beforehand instead of assuming a fresh start.
const fake_api &api()
{
    static const fake_api a = load_fake();
    return a;
}

// The complete export list that the built library is compared with. It has 22 names, one more than
// fake_api has slots, because mpv_observe_property is checked for presence but not called here.
const char *const exported_names[] = {
    "mpv_client_api_version", "mpv_error_string", "mpv_free",
    "mpv_free_node_contents", "mpv_create", "mpv_initialize",
    "mpv_terminate_destroy", "mpv_set_option_string", "mpv_command",
    "mpv_set_property", "mpv_set_property_string", "mpv_get_property",
    "mpv_get_property_string", "mpv_wait_event", "mpv_render_context_create",
    "mpv_render_context_set_update_callback", "mpv_render_context_update",
    "mpv_render_context_render", "mpv_render_context_report_swap",
    "mpv_render_context_free", "mpv_observe_property", "mpv_command_async",
};

// ---- Small helpers over the loaded fake ----

int run(mpv_handle *h, std::vector<const char *> args)
{
    // mpv_command finds the end of its arguments by a null pointer. The vector is taken by value,
    // so the caller's list stays unchanged, and an empty list becomes just the terminator, which
    // is how the empty command is tested.
    args.push_back(nullptr);
    return api().command(h, args.data());
}

int64_t get_int(mpv_handle *h, const char *name)
{
    // A failed read returns this extreme value after recording a test failure, so a comparison
    // made by the caller is unlikely to pass by accident.
    int64_t v = INT64_MIN;
    EXPECT_EQ(api().get_property(h, name, MPV_FORMAT_INT64, &v), 0) << name;
    return v;
}

std::string get_text(mpv_handle *h, const char *name)
{
    char *s = api().get_property_string(h, name);
    // The text is copied before the library's buffer is released. A failed read gives the visible
    // word "(null)" instead of building a std::string from a null pointer.
    std::string out = s ? s : "(null)";
    api().free(s);
    return out;
}

// Declared ahead because show and show_list call each other to walk nested nodes.
std::string show(const mpv_node &n);

// Joins the children with commas. A null list pointer prints as "[null]" or "{null}", distinct
// from an empty list's "[]" or "{}". Keys are read for maps alone, since arrays carry none;
// duplicates stay in list order, as in "{a:1,a:2}".
std::string show_list(const mpv_node_list *list, bool map)
{
    std::string out = map ? "{" : "[";
    if (!list)
        return out + "null" + (map ? "}" : "]");
    for (int k = 0; k < list->num; k++) {
        if (k)
            out += ",";
        if (map)
            out += std::string(list->keys[k] ? list->keys[k] : "null") + ":";
        out += show(list->values[k]);
    }
    return out + (map ? "}" : "]");
}

// A compact picture of a node tree, to compare with the expected text.
std::string show(const mpv_node &n)
{
    char buf[64];
    int tag;
    // The tag is copied out as a plain int because the fake also hands out tags that mpv_format
    // does not define, such as 77. Reading such a value through the enum type would not be well
    // defined in C++.
    std::memcpy(&tag, &n.format, sizeof tag);
    switch (tag) {
    // The "s:" and "o:" prefixes keep text apart from other values: the string 42 shows as "s:42",
    // the integer as "42".
    case MPV_FORMAT_STRING:
        return n.u.string ? std::string("s:") + n.u.string : "s:null";
    case MPV_FORMAT_OSD_STRING:
        return std::string("o:") + n.u.string;
    case MPV_FORMAT_FLAG:
        return n.u.flag ? "yes" : "no";
    case MPV_FORMAT_INT64:
        return std::to_string(n.u.int64);
    case MPV_FORMAT_DOUBLE:
        // The %g form also covers the special doubles, giving "nan", "inf", "-inf" and "-0" with
        // its sign.
        std::snprintf(buf, sizeof buf, "%g", n.u.double_);
        return buf;
    case MPV_FORMAT_NODE_ARRAY:
        return show_list(n.u.list, false);
    case MPV_FORMAT_NODE_MAP:
        return show_list(n.u.list, true);
    case MPV_FORMAT_BYTE_ARRAY: {
        // A null data pointer shows as "b:null", while a valid pointer with size zero shows as
        // "b:", so the two kinds of empty byte array stay distinguishable.
        if (!n.u.ba->data)
            return "b:null";
        std::string out = "b:";
        for (size_t k = 0; k < n.u.ba->size; k++) {
            // The unsigned cast stops a byte such as ff from being sign-extended to ffffffff.
            // Going by size rather than by a terminator keeps zero bytes, so 00 ff 41 00 becomes
            // "00ff4100".
            std::snprintf(buf, sizeof buf, "%02x", static_cast<const unsigned char *>(n.u.ba->data)[k]);
            out += buf;
        }
        return out;
    }
    // A node tag that does not belong inside a tree ends up here too: MPV_FORMAT_NODE as a child
    // shows as "tag:6".
    default:
        return "tag:" + std::to_string(tag);
    }
}

// Reads NAME in FORMAT and describes the result as text ("err:-9" on error),
// releasing what the fake handed out.
std::string read_as(mpv_handle *h, const char *name, mpv_format format)
{
    // mpv_get_property writes a different type through its void pointer for each format, so one
    // union provides an address that suits the flag, integer, double, string and node cases.
    union {
        int flag;
        int64_t i;
        double d;
        char *s;
        mpv_node node;
    } v;
    std::memset(&v, 0, sizeof v);
    const int err = api().get_property(h, name, format, &v);
    if (err < 0)
        return "err:" + std::to_string(err);
    char buf[64];
    switch (format) {
    case MPV_FORMAT_FLAG:
        return std::to_string(v.flag);
    case MPV_FORMAT_INT64:
        return std::to_string(v.i);
    case MPV_FORMAT_DOUBLE:
        std::snprintf(buf, sizeof buf, "%g", v.d);
        return buf;
    // A string result belongs to the caller and must go back through the library's own free, after
    // its text has been copied. The numeric cases hand out nothing to release.
    case MPV_FORMAT_STRING: {
        std::string out = v.s;
        api().free(v.s);
        return out;
    }
    // MPV_FORMAT_NODE is handled here. The tree is turned into text first, because
    // free_node_contents ends the life of everything it points to.
    default: {
        std::string out = show(v.node);
        api().free_node_contents(&v.node);
        return out;
    }
    }
}

// Returns an initialized handle, or null if either step fails. A handle that was created but could
// not be initialized is destroyed here, so it does not raise the live instance count for later
// tests.
mpv_handle *make_instance()
{
    mpv_handle *h = api().create();
    if (h && api().initialize(h) < 0) {
        api().terminate_destroy(h);
        return nullptr;
    }
    return h;
}

// Returns the library's error code instead of checking it, so that the tests for refused contexts
// can use the same helper. The default type is the software renderer; passing "opengl" exercises
// the refusal.
int make_render(mpv_handle *h, mpv_render_context **r, const char *type = MPV_RENDER_API_TYPE_SW)
{
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_API_TYPE, const_cast<char *>(type)},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    // The parameter array has no length argument; the MPV_RENDER_PARAM_INVALID entry marks its
    // end.
    return api().render_create(r, h, params);
}

// One instance with its render context, freed in libmpv's order.
struct fake_player {
    // Both members are initialized before the constructor body runs, so make_render gets a
    // finished handle and r stays null if no context could be made.
    mpv_handle *h = make_instance();
    mpv_render_context *r = nullptr;
    fake_player() { EXPECT_EQ(h ? make_render(h, &r) : -1, 0); }
    ~fake_player()
    {
        // The context must go before its handle, because the fake aborts when a handle is
        // destroyed while its render context is alive. A test that ends either of them early must
        // set the field to null, or this destructor would release it a second time.
        api().render_free(r);
        api().terminate_destroy(h);
    }
};

// A software render target that owns its pixel memory. Its fields can be changed between
// construction and render, which is how the refusal tests swap the format or empty the buffer.
struct sw_target {
    int size[2];
    size_t stride;
    std::vector<unsigned char> pixels;
    int block = 0;
    const char *format = "rgb0";
    // The buffer gets one byte more than stride times height, filled like the rest with 0x11. For
    // 5x3 with stride 64 that is 193 bytes, and the last one reveals a write past the picture.
    sw_target(int w, int h, size_t s) : size{w, h}, stride(s), pixels(s * h + 1, 0x11) {}
    int render(mpv_render_context *r)
    {
        // The entries point at this object's own fields, which stay alive for the whole call.
        // Their order shows up in "fake-last-render" as 17,18,19,20,12, so reordering them here
        // breaks the tests that compare that text. Cleared pixels are passed as a null pointer.
        mpv_render_param params[] = {
            {MPV_RENDER_PARAM_SW_SIZE, size},
            {MPV_RENDER_PARAM_SW_FORMAT, const_cast<char *>(format)},
            {MPV_RENDER_PARAM_SW_STRIDE, &stride},
            {MPV_RENDER_PARAM_SW_POINTER, pixels.empty() ? nullptr : pixels.data()},
            {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
            {MPV_RENDER_PARAM_INVALID, nullptr},
        };
        return api().render(r, params);
    }
};

class FakeMpv : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, which would otherwise call
        // through unset function pointers.
        ASSERT_NE(api().lib, nullptr) << dlerror();
        // Clears a scenario inherited from the environment, or left behind when
        // ScenarioWordsAndOptionsMakeStepsFail stops at its ASSERT before reaching its own
        // unsetenv.
        unsetenv("VOPA_FAKE_MPV_SCENARIO");
    }
};

// ---- Tests ----

std::set<std::string> exports_of(const char *path)
{
    std::set<std::string> names;
    // The posix format prints the name first and the type letter second, which is what the sscanf
    // below relies on. Type A marks absolute symbols, such as the names of version nodes, and
    // these are skipped. If nm cannot run, the set stays empty and the comparison fails.
    const std::string cmd = std::string("nm -D --defined-only --format=posix '") + path + "'";
    FILE *p = popen(cmd.c_str(), "r");
    char line[512], name[256], type;
    while (p && std::fgets(line, sizeof line, p))
        if (std::sscanf(line, "%255s %c", name, &type) == 2 && type != 'A')
            names.insert(name);
    if (p)
        pclose(p);
    return names;
}

TEST_F(FakeMpv, ExportsExactlyTheTwentyTwoFunctions)
{
    // Comparing whole sets catches an extra export as well as a missing one.
    const std::set<std::string> all(std::begin(exported_names), std::end(exported_names));
    EXPECT_EQ(exports_of(FAKE_MPV_PATH), all);
    std::set<std::string> without_free = all;
    without_free.erase("mpv_render_context_free");
    EXPECT_EQ(exports_of(FAKE_MPV_INCOMPLETE_PATH), without_free);
    // dlsym on this handle looks in the incomplete library and its dependencies, so the full fake,
    // already loaded locally, does not supply the missing function.
    void *incomplete = dlopen(FAKE_MPV_INCOMPLETE_PATH, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(incomplete, nullptr) << dlerror();
    EXPECT_NE(dlsym(incomplete, "mpv_render_context_render"), nullptr);
    EXPECT_EQ(dlsym(incomplete, "mpv_render_context_free"), nullptr);
    EXPECT_EQ(dlclose(incomplete), 0);
    // The major version sits above the low 16 bits and the minor within them: 99.7 is 99 * 65536 +
    // 7 = 6488071.
    EXPECT_EQ(api().client_api_version(), (99UL << 16) | 7);
}

TEST_F(FakeMpv, ReportsItsOwnFile)
{
    mpv_handle *h = make_instance();
    // Both paths go through realpath so that symlinks or relative parts do not make the same file
    // look different. The results come from malloc, hence std::free below and not the fake's own
    // free.
    char *want = realpath(FAKE_MPV_PATH, nullptr);
    char *got = realpath(get_text(h, "fake-library-path").c_str(), nullptr);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, want);
    std::free(want);
    std::free(got);
    api().terminate_destroy(h);
}

TEST_F(FakeMpv, ErrorTextsMatchRealLibmpv)
{
    void *real = dlopen("libmpv.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!real)
        GTEST_SKIP() << "libmpv.so.2 not installed";
    auto real_text = reinterpret_cast<decltype(&mpv_error_string)>(dlsym(real, "mpv_error_string"));
    // The range runs past both ends of mpv's error codes, which go from 0 down to -20, so the text
    // for unknown codes is compared too.
    for (int code = 2; code >= -25; code--)
        EXPECT_STREQ(api().error_string(code), real_text(code)) << code;
    EXPECT_EQ(api().error_string(-999), nullptr);
    // real stays open: closing libmpv's dependencies leaves their start-up
    // allocations unreachable, which LeakSanitizer would report.
}

TEST_F(FakeMpv, CountsInstancesAndCallsInEveryFormat)
{
    // A second instance does the reading, so that the counts can still be read after h is gone. It
    // also shows that they cover the whole library: the probe sees instances other than itself.
    mpv_handle *probe = make_instance();
    const int64_t live = get_int(probe, "fake-live-instances");
    const int64_t total = get_int(probe, "fake-total-created");
    const int64_t creates = get_int(probe, "fake-calls/mpv_create");
    mpv_handle *h = make_instance();
    EXPECT_EQ(get_int(probe, "fake-live-instances"), live + 1);
    EXPECT_EQ(get_int(probe, "fake-total-created"), total + 1);
    EXPECT_EQ(get_int(probe, "fake-calls/mpv_create"), creates + 1);
    // A count can be read in several formats. With one live instance before h, the string, double
    // and node reads must each show "2".
    const std::string n = std::to_string(live + 1);
    EXPECT_EQ(read_as(h, "fake-live-instances", MPV_FORMAT_STRING), n);
    EXPECT_EQ(read_as(h, "fake-live-instances", MPV_FORMAT_DOUBLE), n);
    EXPECT_EQ(read_as(h, "fake-live-instances", MPV_FORMAT_NODE), n);
    // A function name the fake does not know is reported as -8, property not found, and not as a
    // count of zero.
    EXPECT_EQ(read_as(h, "fake-calls/mpv_nothing", MPV_FORMAT_INT64), "err:-8");
    api().terminate_destroy(h);
    EXPECT_EQ(get_int(probe, "fake-live-instances"), live);
    api().terminate_destroy(probe);
}

TEST_F(FakeMpv, ScenarioWordsAndOptionsMakeStepsFail)
{
    // Each row names a fault and the result expected from create, initialize and render creation.
    // The extra words x and y show that a fault is found among other words in a comma-separated
    // list.
    struct row {
        const char *scenario, *option;
        int create_ok, init_err, render_err;
    } rows[] = {
        {"", nullptr, 1, 0, 0},
        {"create-fails", nullptr, 0, 0, 0},
        {"x,initialize-fails", nullptr, 1, MPV_ERROR_INVALID_PARAMETER, 0},
        {"render-create-fails,y", nullptr, 1, 0, MPV_ERROR_NOT_IMPLEMENTED},
        {"", "fake-initialize-fails", 1, MPV_ERROR_INVALID_PARAMETER, 0},
        {"", "fake-render-create-fails", 1, 0, MPV_ERROR_NOT_IMPLEMENTED},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.scenario) + " " + (r.option ? r.option : ""));
        setenv("VOPA_FAKE_MPV_SCENARIO", r.scenario, 1);
        mpv_handle *h = api().create();
        ASSERT_EQ(h != nullptr, r.create_ok != 0);
        if (!h)
            continue;
        if (r.option) {
            EXPECT_EQ(api().set_option_string(h, r.option, "yes"), 0);
        }
        EXPECT_EQ(api().initialize(h), r.init_err);
        mpv_render_context *ctx = nullptr;
        // This step runs even after a failed initialize, and those rows expect 0 here: a fault
        // affects its own step and does not spread to the next.
        EXPECT_EQ(make_render(h, &ctx), r.render_err);
        api().render_free(ctx);
        api().terminate_destroy(h);
    }
    unsetenv("VOPA_FAKE_MPV_SCENARIO");
    mpv_handle *h = make_instance();
    // The command is sent to one instance but acts on creation for the whole library. With the
    // count 2, exactly the next two creates return null and the third succeeds.
    EXPECT_EQ(run(h, {"fake-fail-next-create", "2"}), 0);
    EXPECT_EQ(api().create(), nullptr);
    EXPECT_EQ(api().create(), nullptr);
    mpv_handle *third = api().create();
    EXPECT_NE(third, nullptr);
    api().terminate_destroy(third);
    api().terminate_destroy(h);
}

TEST_F(FakeMpv, RecordsOptionsInOrder)
{
    mpv_handle *h = api().create();
    api().set_option_string(h, "vo", "libmpv");
    api().set_option_string(h, "hwdec", "auto-copy");
    api().set_option_string(h, "vo", "null");
    // The list keeps both settings of vo in the order they were made, while "fake-option/vo" gives
    // the latest one. An option that was not set reads as -8 instead of an empty string.
    EXPECT_EQ(read_as(h, "fake-options", MPV_FORMAT_NODE), "[s:vo=libmpv,s:hwdec=auto-copy,s:vo=null]");
    EXPECT_EQ(get_text(h, "fake-option/vo"), "null");
    EXPECT_EQ(read_as(h, "fake-option/ao", MPV_FORMAT_STRING), "err:-8");
    api().terminate_destroy(h);
}

TEST_F(FakeMpv, StoresAndConvertsPropertiesLikeLibmpv)
{
    mpv_handle *h = make_instance();
    int flag = 1;
    int64_t i = 42;
    double d = -1.75;
    ASSERT_EQ(api().set_property(h, "p-flag", MPV_FORMAT_FLAG, &flag), 0);
    EXPECT_EQ(get_text(h, "fake-last-set"), "flag p-flag 1");
    ASSERT_EQ(api().set_property(h, "p-int", MPV_FORMAT_INT64, &i), 0);
    EXPECT_EQ(get_text(h, "fake-last-set"), "int64 p-int 42");
    ASSERT_EQ(api().set_property(h, "p-double", MPV_FORMAT_DOUBLE, &d), 0);
    EXPECT_EQ(get_text(h, "fake-last-set"), "double p-double -1.75");
    ASSERT_EQ(api().set_property_string(h, "p-string", "hi there"), 0);
    EXPECT_EQ(get_text(h, "fake-last-set"), "string p-string hi there");

    // Expected text for one stored value read in five formats, where -9 is a format error and -8 a
    // missing property. Integers convert to double, but flags do not convert to numbers and
    // strings are not parsed. Reading -1.75 as an integer drops the fraction and gives -1; as a
    // string it has six decimals, "-1.750000"; as a node it keeps its own type.
    struct row {
        const char *name, *flag, *int64, *dbl, *str, *node;
    } rows[] = {
        {"p-flag", "1", "err:-9", "err:-9", "yes", "yes"},
        {"p-int", "err:-9", "42", "42", "42", "42"},
        {"p-double", "err:-9", "-1", "-1.75", "-1.750000", "-1.75"},
        {"p-string", "err:-9", "err:-9", "err:-9", "hi there", "s:hi there"},
        {"nope", "err:-8", "err:-8", "err:-8", "err:-8", "err:-8"},
        {"fake-missing-x", "err:-8", "err:-8", "err:-8", "err:-8", "err:-8"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(read_as(h, r.name, MPV_FORMAT_FLAG), r.flag);
        EXPECT_EQ(read_as(h, r.name, MPV_FORMAT_INT64), r.int64);
        EXPECT_EQ(read_as(h, r.name, MPV_FORMAT_DOUBLE), r.dbl);
        EXPECT_EQ(read_as(h, r.name, MPV_FORMAT_STRING), r.str);
        EXPECT_EQ(read_as(h, r.name, MPV_FORMAT_NODE), r.node);
    }
    EXPECT_EQ(api().get_property_string(h, "nope"), nullptr);
    // The "fake-missing-" prefix makes a name absent for writing as well as for reading.
    EXPECT_EQ(api().set_property(h, "fake-missing-y", MPV_FORMAT_INT64, &i),
              MPV_ERROR_PROPERTY_NOT_FOUND);
    d = 0.1;
    EXPECT_EQ(api().set_property(h, "fake-set-fails", MPV_FORMAT_DOUBLE, &d),
              MPV_ERROR_PROPERTY_FORMAT);
    // A refused write is still recorded, with 17 significant digits so that the exact double can
    // be recognized, but it is not stored: the read that follows finds no such property.
    EXPECT_EQ(get_text(h, "fake-last-set"), "double fake-set-fails 0.10000000000000001");
    EXPECT_EQ(read_as(h, "fake-set-fails", MPV_FORMAT_DOUBLE), "err:-8");
    api().terminate_destroy(h);
}

TEST_F(FakeMpv, CannedNodeTreesAreFreedToZero)
{
    // Builds the expected text for 200 arrays nested in one another around the number 42, which
    // also drives show and show_list through that depth of recursion.
    std::string deep;
    for (int k = 0; k < 200; k++)
        deep += "[";
    deep += "42";
    for (int k = 0; k < 200; k++)
        deep += "]";
    struct row {
        const char *name;
        std::string want;
    } rows[] = {
        {"fake-node-empty-array", "[]"},
        {"fake-node-empty-map", "{}"},
        {"fake-node-nested", "[{a:1,b:[yes,s:x]},2.5]"},
        {"fake-node-map-false", "{k:no}"},
        {"fake-node-bytes-empty", "b:"},
        {"fake-node-bytes-null", "b:null"},
        {"fake-node-bytes", "b:00ff4100"},
        {"fake-node-null-string", "s:null"},
        {"fake-node-empty-string", "s:"},
        {"fake-node-node-tag", "[1,tag:6,3]"},
        {"fake-node-int64-extremes", "[-9223372036854775808,9223372036854775807]"},
        {"fake-node-doubles", "[nan,inf,-inf,-0]"},
        {"fake-node-null-list", "[null]"},
        {"fake-node-null-key", "{null:5}"},
        {"fake-node-dup-keys", "{a:1,a:2}"},
        {"fake-node-osd-string", "o:osd"},
        {"fake-node-deep", deep},
        {"fake-node-unknown-tag", "tag:77"},
    };
    mpv_handle *h = make_instance();
    const int64_t base = get_int(h, "fake-outstanding-allocs");
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        mpv_node n{};
        ASSERT_EQ(api().get_property(h, r.name, MPV_FORMAT_NODE, &n), 0);
        // A whole tree counts as one outstanding allocation however many nodes it has. Reading the
        // counter as an integer adds none, so the check does not disturb what it measures.
        EXPECT_EQ(get_int(h, "fake-outstanding-allocs"), base + 1);
        EXPECT_EQ(show(n), r.want);
        api().free_node_contents(&n);
        // Freeing resets the tag to MPV_FORMAT_NONE, which leaves the second call below with
        // nothing to release.
        EXPECT_EQ(n.format, MPV_FORMAT_NONE);
        api().free_node_contents(&n);  // a second free is harmless, as in libmpv
        EXPECT_EQ(get_int(h, "fake-outstanding-allocs"), base);
    }
    mpv_node bytes{};
    ASSERT_EQ(api().get_property(h, "fake-node-bytes-empty", MPV_FORMAT_NODE, &bytes), 0);
    EXPECT_NE(bytes.u.ba->data, nullptr);
    api().free_node_contents(&bytes);
    // Strings are counted in the same tally as node trees, so a leak of either kind shows up as a
    // difference from base.
    char *s = api().get_property_string(h, "fake-total-created");
    EXPECT_EQ(get_int(h, "fake-outstanding-allocs"), base + 1);
    api().free(s);
    EXPECT_EQ(get_int(h, "fake-outstanding-allocs"), base);
    api().terminate_destroy(h);
}

TEST_F(FakeMpv, EventsComeOutOldestFirst)
{
    mpv_handle *h = make_instance();
    // A timeout of 0 polls without waiting. An empty queue yields an event with the id
    // MPV_EVENT_NONE, not a null pointer, so the result can be dereferenced directly.
    EXPECT_EQ(api().wait_event(h, 0)->event_id, MPV_EVENT_NONE);
    ASSERT_EQ(run(h, {"fake-queue-event", "6"}), 0);
    ASSERT_EQ(run(h, {"fake-queue-end-file", "4", "-13"}), 0);
    // The optional second number is a repeat count: this queues two seek events, which the loop
    // below takes out one by one.
    ASSERT_EQ(run(h, {"fake-queue-event", "20", "2"}), 0);
    ASSERT_EQ(run(h, {"fake-queue-end-file-null"}), 0);
    ASSERT_EQ(run(h, {"fake-queue-end-file", "4", "-1"}), 0);

    EXPECT_EQ(api().wait_event(h, 0)->event_id, MPV_EVENT_START_FILE);
    // The returned event belongs to the handle and is valid until the next wait_event on it, so
    // its fields are checked before the next one is fetched.
    mpv_event *e = api().wait_event(h, 0);
    ASSERT_EQ(e->event_id, MPV_EVENT_END_FILE);
    ASSERT_NE(e->data, nullptr);
    auto *ef = static_cast<mpv_event_end_file *>(e->data);
    EXPECT_EQ(ef->reason, MPV_END_FILE_REASON_ERROR);
    EXPECT_EQ(ef->error, -13);
    // The playback error travels in the end-file data, not in the event's own error field. The
    // fake keeps the two different, so code that reads the wrong field is noticed.
    EXPECT_NE(e->error, -13);
    for (int k = 0; k < 2; k++) {
        e = api().wait_event(h, 0);
        EXPECT_EQ(e->event_id, MPV_EVENT_SEEK);
        EXPECT_EQ(e->data, nullptr);
    }
    e = api().wait_event(h, 0);
    EXPECT_EQ(e->event_id, MPV_EVENT_END_FILE);
    EXPECT_EQ(e->data, nullptr);
    e = api().wait_event(h, 0);
    EXPECT_EQ(static_cast<mpv_event_end_file *>(e->data)->error, -1);
    EXPECT_NE(e->error, -1);
    EXPECT_EQ(api().wait_event(h, 0)->event_id, MPV_EVENT_NONE);
    ASSERT_EQ(run(h, {"fake-queue-event", "16", "1000"}), 0);
    api().terminate_destroy(h);  // frees what is still queued
}

TEST_F(FakeMpv, CommandsAreRecordedOrControlTheFake)
{
    mpv_handle *h = make_instance();
    // The refused rows cover a missing number, trailing characters after a number, too many
    // arguments, negative counts and an unknown name with the "fake-" prefix. "fake-fail" simply
    // returns the code it is given.
    struct row {
        std::vector<const char *> args;
        int want;
    } rows[] = {
        {{"loadfile", "av://lavfi:testsrc", "replace"}, 0},
        {{"fake-fail", "-12"}, -12},
        {{"fake-unknown-command", "x"}, MPV_ERROR_INVALID_PARAMETER},
        {{"fake-fail"}, MPV_ERROR_INVALID_PARAMETER},
        {{"fake-fail", "12x"}, MPV_ERROR_INVALID_PARAMETER},
        {{"fake-queue-event", "1", "2", "3"}, MPV_ERROR_INVALID_PARAMETER},
        {{"fake-queue-event", "1", "-1"}, MPV_ERROR_INVALID_PARAMETER},
        {{"fake-render-fails", "-1"}, MPV_ERROR_INVALID_PARAMETER},
        {{"fake-announce", "1", "0"}, MPV_ERROR_INVALID_PARAMETER},  // no render context
        {{}, MPV_ERROR_INVALID_PARAMETER},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.args.empty() ? "(empty)" : r.args[0]);
        EXPECT_EQ(run(h, r.args), r.want);
    }
    // The rows after loadfile leave this text alone, so commands that steer the fake do not hide
    // what the player was last told to do.
    EXPECT_EQ(get_text(h, "fake-last-command"), "loadfile av://lavfi:testsrc replace");
    // The malformed queue requests must be refused before anything is queued.
    EXPECT_EQ(api().wait_event(h, 0)->event_id, MPV_EVENT_NONE);
    api().terminate_destroy(h);
}

TEST_F(FakeMpv, RepliesToAsyncCommandsWithTheirIdAndError)
{
    mpv_handle *h = make_instance();
    auto async = [&](uint64_t id, std::vector<const char *> args) {
        // Adds the null terminator that mpv_command_async needs, as run does for the synchronous
        // call.
        args.push_back(nullptr);
        return api().command_async(h, id, args.data());
    };
    // A command the fake refuses as unparsable gets no reply.
    EXPECT_EQ(async(1, {"fake-unknown-x"}), MPV_ERROR_INVALID_PARAMETER);
    // Here the call itself succeeds and the -12 arrives later in the reply. This reply is queued
    // before holding starts, so it is still delivered while later ones are held back.
    ASSERT_EQ(async(2, {"fake-fail", "-12"}), 0);
    ASSERT_EQ(run(h, {"fake-hold-replies", "1"}), 0);
    // Applies to the next asynchronous command alone: id 3 gets -7 and id 4 is back to 0.
    ASSERT_EQ(run(h, {"fake-reply-error", "-7"}), 0);
    ASSERT_EQ(async(3, {"playlist-next"}), 0);
    ASSERT_EQ(async(4, {"playlist-prev"}), 0);
    // The command is recorded when it is issued, even though its reply is still held.
    EXPECT_EQ(get_text(h, "fake-last-command"), "playlist-prev");
    mpv_event *e = api().wait_event(h, 0);
    ASSERT_EQ(e->event_id, MPV_EVENT_COMMAND_REPLY);
    EXPECT_EQ(e->reply_userdata, 2u);
    EXPECT_EQ(e->error, -12);
    ASSERT_NE(e->data, nullptr);
    EXPECT_EQ(static_cast<mpv_event_command *>(e->data)->result.format, MPV_FORMAT_NONE);
    EXPECT_EQ(api().wait_event(h, 0)->event_id, MPV_EVENT_NONE);  // held back
    ASSERT_EQ(run(h, {"fake-hold-replies", "0"}), 0);
    // Once released, the held replies come out in the order the commands were sent.
    const std::pair<uint64_t, int> expected[] = {{3, -7}, {4, 0}};
    for (const auto &[id, error] : expected) {
        e = api().wait_event(h, 0);
        ASSERT_EQ(e->event_id, MPV_EVENT_COMMAND_REPLY);
        EXPECT_EQ(e->reply_userdata, id);
        EXPECT_EQ(e->error, error);
    }
    ASSERT_EQ(run(h, {"fake-hold-replies", "1"}), 0);
    ASSERT_EQ(async(5, {"stop"}), 0);
    api().terminate_destroy(h);  // frees the reply still held
}

TEST_F(FakeMpv, RendersTheDeterministicPicture)
{
    fake_player p;
    ASSERT_NE(p.r, nullptr);
    mpv_render_context *second = nullptr;
    // One instance can have one render context at a time. The unsupported API type is therefore
    // tried on another instance, where that limit cannot be the reason for the refusal.
    EXPECT_EQ(make_render(p.h, &second), MPV_ERROR_GENERIC);
    mpv_handle *other = make_instance();
    EXPECT_EQ(make_render(other, &second, "opengl"), MPV_ERROR_NOT_IMPLEMENTED);
    api().terminate_destroy(other);

    const int w = 5, h = 3;
    const size_t stride = 64;
    sw_target t(w, h, stride);
    // n is the number of the picture and enters the second byte of each pixel, so two renders in a
    // row differ. Pixel (4, 2) of the first picture is 30, 7, 6, 0xAA: 4 * 7 + 2, 2 * 3 + 1, 4 xor
    // 2 and the constant.
    for (int n = 1; n <= 2; n++) {
        ASSERT_EQ(t.render(p.r), 0);
        for (int y = 0; y < h; y++) {
            const unsigned char *row = t.pixels.data() + y * stride;
            for (int x = 0; x < w; x++) {
                const unsigned char want[4] = {static_cast<unsigned char>(x * 7 + y),
                                               static_cast<unsigned char>(y * 3 + n),
                                               static_cast<unsigned char>(x ^ y), 0xAA};
                EXPECT_EQ(std::memcmp(row + x * 4, want, 4), 0) << x << "," << y;
            }
            // A row holds 5 * 4 = 20 bytes of pixels. The fake fills the remaining bytes, 20 to
            // 63, with 0xEE, so code that ignores the stride shows up in the picture.
            for (size_t k = w * 4; k < stride; k++)
                EXPECT_EQ(row[k], 0xEE) << k;
        }
        EXPECT_EQ(t.pixels.back(), 0x11);  // nothing beyond stride * h
    }
    EXPECT_EQ(get_int(p.h, "fake-render-count"), 2);
    // The record lists width, height, stride, format and the blocking flag, followed by the
    // parameter types in the order they were passed, without the end marker.
    EXPECT_EQ(get_text(p.h, "fake-last-render"), "5 3 64 rgb0 0 17,18,19,20,12");

    ASSERT_EQ(run(p.h, {"fake-render-fails", "1"}), 0);
    // A failed render does not use up a picture number: after two good pictures and this failure,
    // the next success is number 3.
    EXPECT_EQ(t.render(p.r), MPV_ERROR_GENERIC);
    EXPECT_EQ(t.render(p.r), 0);
    EXPECT_EQ(t.pixels[1], 3);  // G of (0, 0) is the picture number
    EXPECT_EQ(get_int(p.h, "fake-render-count"), 3);

    EXPECT_EQ(api().render_update(p.r), MPV_RENDER_UPDATE_FRAME);
    ASSERT_EQ(run(p.h, {"fake-update-flags", "0"}), 0);
    EXPECT_EQ(api().render_update(p.r), 0u);
    // Calls to update are counted whatever flags they return, so both of the calls above are
    // included.
    EXPECT_EQ(get_int(p.h, "fake-update-count"), 2);
    api().render_report_swap(p.r);
    EXPECT_EQ(get_int(p.h, "fake-swap-count"), 1);
}

// The Nth call of the armed function fails, once; the pending read tells
// and disarms, and is never itself the failing call.
TEST_F(FakeMpv, FailsTheArmedCallOnce)
{
    fake_player p;
    // Counting starts after the arming command itself. With 3 armed and one further call made, the
    // fault has not fired, so pending reads 1.
    ASSERT_EQ(run(p.h, {"fake-fail-call", "mpv_command", "3"}), 0);
    EXPECT_EQ(run(p.h, {"x"}), 0);
    EXPECT_EQ(get_int(p.h, "fake-fail-pending"), 1);  // not reached; the read disarms
    ASSERT_EQ(run(p.h, {"fake-fail-call", "mpv_command", "2"}), 0);
    EXPECT_EQ(run(p.h, {"x"}), 0);
    EXPECT_EQ(run(p.h, {"x"}), MPV_ERROR_COMMAND);
    EXPECT_EQ(run(p.h, {"x"}), 0);
    EXPECT_EQ(get_int(p.h, "fake-fail-pending"), 0);
    ASSERT_EQ(run(p.h, {"fake-fail-call", "mpv_get_property", "1"}), 0);
    // This read goes through the armed function and still succeeds. It also disarms the fault, so
    // the ordinary read on the next line works.
    EXPECT_EQ(get_int(p.h, "fake-fail-pending"), 1);
    EXPECT_EQ(get_int(p.h, "fake-render-count"), 0);
    ASSERT_EQ(run(p.h, {"fake-fail-call", "mpv_wait_event", "1"}), 0);
    // The cast to int is there because 999 is not a value of mpv_event_id.
    EXPECT_EQ(static_cast<int>(api().wait_event(p.h, 0)->event_id), 999);
    EXPECT_EQ(api().wait_event(p.h, 0)->event_id, MPV_EVENT_NONE);
    ASSERT_EQ(run(p.h, {"fake-fail-call", "mpv_render_context_update", "1"}), 0);
    EXPECT_EQ(api().render_update(p.r), 0u);
    EXPECT_EQ(api().render_update(p.r), MPV_RENDER_UPDATE_FRAME);
    ASSERT_EQ(run(p.h, {"fake-fail-call", "mpv_error_string", "1"}), 0);
    EXPECT_EQ(api().error_string(-1), nullptr);
    for (std::vector<const char *> bad : {std::vector<const char *>{"fake-fail-call", "mpv_nothing", "1"},
                                          {"fake-fail-call", "mpv_command", "0"},
                                          {"fake-fail-call", "mpv_command"}})
        EXPECT_EQ(run(p.h, bad), MPV_ERROR_INVALID_PARAMETER);
}

TEST_F(FakeMpv, RefusesBadRenderTargets)
{
    fake_player p;
    ASSERT_NE(p.r, nullptr);
    // Bad targets in turn: no width, no height, an unsupported format, a row too wide for its
    // stride (17 * 4 = 68 bytes against 64) and a null pixel pointer.
    struct row {
        int w, h;
        size_t stride;
        const char *format;
        bool null_pointer;
    } rows[] = {
        {0, 3, 64, "rgb0", false},
        {4, 0, 64, "rgb0", false},
        {4, 3, 64, "rgb24", false},
        {17, 3, 64, "rgb0", false},
        {4, 3, 64, "rgb0", true},
    };
    for (const row &r : rows) {
        sw_target t(r.w, r.h, r.stride);
        t.format = r.format;
        if (r.null_pointer)
            t.pixels.clear();
        EXPECT_EQ(t.render(p.r), MPV_ERROR_INVALID_PARAMETER) << r.w << "x" << r.h;
    }
    // Parameters are recorded even when the target is refused, so this shows the last row. With
    // nothing but an end marker, the missing values read as "-" and the blocking flag as -1.
    EXPECT_EQ(get_text(p.h, "fake-last-render"), "4 3 64 rgb0 0 17,18,19,20,12");
    mpv_render_param only_end[] = {{MPV_RENDER_PARAM_INVALID, nullptr}};
    EXPECT_EQ(api().render(p.r, only_end), MPV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(get_text(p.h, "fake-last-render"), "- - - - -1 -");
    EXPECT_EQ(get_int(p.h, "fake-render-count"), 0);
}

// Atomic because the callback can run on the fake's announcer thread while the test thread polls
// these values.
std::atomic<int> g_announced;
std::atomic<bool> g_slow_callback, g_in_callback;

void count_announce(void *ctx)
{
    // The context pointer must arrive exactly as it was registered.
    EXPECT_EQ(ctx, &g_announced);
    // Set first and cleared last, so the flag covers the whole callback, including the optional
    // pause. That pause gives the test time to detach while a callback is running.
    g_in_callback = true;
    g_announced.fetch_add(1);
    if (g_slow_callback)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    g_in_callback = false;
}

// Polls, with no time limit of its own, until COND holds.
template <class F>
void await(F cond)
{
    while (!cond())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(FakeMpv, AnnouncesThroughTheUpdateCallback)
{
    // These globals outlive a single test run, so they are reset before the callback is
    // registered.
    g_announced = 0;
    g_slow_callback = false;
    fake_player p;
    ASSERT_NE(p.r, nullptr);
    api().render_set_update_callback(p.r, count_announce, &g_announced);
    ASSERT_EQ(run(p.h, {"fake-announce", "5", "0"}), 0);
    ASSERT_EQ(run(p.h, {"fake-announce", "3", "100"}), 0);
    // Waits for 5 + 3 announcements; the exact comparison afterwards notices a surplus that has
    // already arrived.
    await([] { return g_announced >= 8; });
    EXPECT_EQ(g_announced, 8);

    // Detaching waits for a callback under way, and none runs afterwards
    // however many were due.
    g_slow_callback = true;
    ASSERT_EQ(run(p.h, {"fake-announce", "1000000", "1000"}), 0);
    // Detaching has to start while a callback is running, or the check that it waits would prove
    // nothing.
    await([] { return g_in_callback.load(); });
    api().render_set_update_callback(p.r, nullptr, nullptr);
    EXPECT_FALSE(g_in_callback);
    const int seen = g_announced;
    // The pause is longer than the 20 ms callback, and the counter rises at the callback's start,
    // so a late one would change the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(g_announced, seen);
    // Freeing the context stops and joins the announcer at once (else this
    // test would hang for a quarter of an hour).
    api().render_free(p.r);
    // Stops the fake_player destructor from freeing the same context again.
    p.r = nullptr;
    EXPECT_EQ(get_int(p.h, "fake-live-render-contexts"), 0);
}

// Returns empty text both for an empty file and for one that cannot be opened.
std::string read_file(const std::string &path)
{
    std::string text;
    if (FILE *f = std::fopen(path.c_str(), "r")) {
        char buf[256];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

TEST_F(FakeMpv, GateHoldsTeardownUntilOpened)
{
    // mkstemp replaces the X characters in place, so this must be a writable array. It also
    // creates the file; the test needs just the name, and closes the descriptor at once.
    char path[] = "/tmp/fake-mpv-done-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // An independent instance is needed to watch and open the gate, because the thread that tears
    // down p is blocked inside the library.
    mpv_handle *probe = make_instance();
    fake_player p;
    ASSERT_EQ(api().set_option_string(p.h, "fake-render-free-blocks", "yes"), 0);
    ASSERT_EQ(api().set_option_string(p.h, "fake-terminate-blocks", "yes"), 0);
    ASSERT_EQ(api().set_option_string(p.h, "fake-done-file", path), 0);
    // Teardown runs on its own thread since it stops at the gate. It nulls the fields so that the
    // fake_player destructor has nothing left to free; the main thread does not touch them before
    // the join.
    std::thread ender([&p] {
        api().render_free(p.r);
        p.r = nullptr;
        api().terminate_destroy(p.h);
        p.h = nullptr;
    });
    await([probe] { return get_int(probe, "fake-waiting-at-gate") == 1; });
    // The file is still empty while the first call waits, so a name is written after the gate has
    // been passed, not on entry.
    EXPECT_EQ(read_file(path), "");
    // One opening is enough for both blocking calls: the join returns without a second one, and
    // the file then lists the two functions in the order they finished.
    EXPECT_EQ(run(probe, {"fake-open-gate"}), 0);
    ender.join();
    EXPECT_EQ(get_int(probe, "fake-waiting-at-gate"), 0);
    EXPECT_EQ(read_file(path), "mpv_render_context_free\nmpv_terminate_destroy\n");
    api().terminate_destroy(probe);
    std::remove(path);
}

TEST_F(FakeMpv, AbortsOnWhatLibmpvWouldCrashOn)
{
    // The threadsafe style starts the test binary afresh for the child process instead of
    // continuing from a plain fork, which suits a process where other tests have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The abort comes from destroying the handle while p still owns its context. The quoted text
    // is a pattern matched against what the child writes to stderr.
    EXPECT_DEATH(
        {
            fake_player p;
            api().terminate_destroy(p.h);
        },
        "render context is alive");
    EXPECT_DEATH(
        {
            mpv_handle *h = make_instance();
            api().terminate_destroy(h);
            get_int(h, "fake-live-instances");
        },
        "not a live mpv instance");
    // make_instance has already initialized the handle, so this call is the second one.
    EXPECT_DEATH(
        {
            mpv_handle *h = make_instance();
            api().initialize(h);
        },
        "called twice");
    // A stack address did not come from the library, so its free must reject it by looking at its
    // own records.
    EXPECT_DEATH(
        {
            char local[4];
            api().free(local);
        },
        "not handed out");
}

}  // namespace
