// vopa-video-mpv--native-poll-events and vopa-video-mpv--native-observe-property.
#include <cstdint>

#include "control/error_pair.h"
#include "control/format.h"
#include "control/node.h"
#include "control/raw_enum.h"
#include "module/handlers.h"
#include "module/alloc.h"
#include "module/lisp.h"
#include "module/player.h"
#include "mpv/api.h"

namespace {

// Events taken per call, dropped ones included, so that a flood cannot
// hold Emacs in one call.
constexpr int k_max_events_per_poll = 128;

const char *vopa_mpv_end_reason_name(const mpv_event_end_file *end) {
  if (end == nullptr)
    return "other";
  switch (vopa_mpv_raw_enum(end->reason)) {
  case MPV_END_FILE_REASON_EOF:
    return "eof";
  case MPV_END_FILE_REASON_STOP:
    return "stop";
  case MPV_END_FILE_REASON_QUIT:
    return "quit";
  case MPV_END_FILE_REASON_ERROR:
    return "error";
  case MPV_END_FILE_REASON_REDIRECT:
    return "redirect";
  default:
    return "other";
  }
}

// libmpv's text, only for an error ending that carries an error code.
emacs_value vopa_mpv_end_error(emacs_env *env, const mpv_event_end_file *end) {
  if (end == nullptr || vopa_mpv_raw_enum(end->reason) != MPV_END_FILE_REASON_ERROR || end->error >= 0)
    return vopa_mpv_nil(env);
  return vopa_mpv_make_text(env, g_mpv.mpv_error_string(end->error));
}

emacs_value vopa_mpv_end_file_form(emacs_env *env, const mpv_event *event) {
  const mpv_event_end_file *end = static_cast<const mpv_event_end_file *>(event->data);
  return vopa_mpv_call(env, "list",
                       {vopa_mpv_intern(env, ":event"), vopa_mpv_intern(env, "end-file"),
                        vopa_mpv_intern(env, ":reason"), vopa_mpv_intern(env, vopa_mpv_end_reason_name(end)),
                        vopa_mpv_intern(env, ":error"), vopa_mpv_end_error(env, end)});
}

emacs_value vopa_mpv_plain_form(emacs_env *env, const char *name) {
  return vopa_mpv_call(env, "list", {vopa_mpv_intern(env, ":event"), vopa_mpv_intern(env, name)});
}

// A changed value in the format it is observed in; nil when libmpv has none
// (MPV_FORMAT_NONE: the property is unavailable now).
emacs_value vopa_mpv_change_value(emacs_env *env, const mpv_event_property *change) {
  if (change->data == nullptr)
    return vopa_mpv_nil(env);
  switch (vopa_mpv_raw_enum(change->format)) {
  case MPV_FORMAT_STRING:
  case MPV_FORMAT_OSD_STRING:
    return vopa_mpv_make_text(env, *static_cast<char **>(change->data));
  case MPV_FORMAT_FLAG:
    return vopa_mpv_bool(env, *static_cast<int *>(change->data) != 0);
  case MPV_FORMAT_INT64:
    return vopa_mpv_make_int(env, *static_cast<int64_t *>(change->data));
  case MPV_FORMAT_DOUBLE:
    return vopa_mpv_make_float(env, *static_cast<double *>(change->data));
  case MPV_FORMAT_NODE:
    return vopa_mpv_node_to_lisp(env, static_cast<mpv_node *>(change->data));
  default:
    return vopa_mpv_nil(env);
  }
}

// Null for a change event without its property record or name.
emacs_value vopa_mpv_change_form(emacs_env *env, const mpv_event *event) {
  const mpv_event_property *change = static_cast<const mpv_event_property *>(event->data);
  if (change == nullptr || change->name == nullptr)
    return nullptr;
  return vopa_mpv_call(env, "list",
                       {vopa_mpv_intern(env, ":event"), vopa_mpv_intern(env, "property-change"),
                        vopa_mpv_intern(env, ":name"), vopa_mpv_make_text(env, change->name),
                        vopa_mpv_intern(env, ":value"), vopa_mpv_change_value(env, change)});
}

// With the playlist entry it starts: events are handled late, when the
// player may have gone on to another entry.
emacs_value vopa_mpv_start_file_form(emacs_env *env, const mpv_event *event) {
  const mpv_event_start_file *start = static_cast<const mpv_event_start_file *>(event->data);
  if (start == nullptr)
    return vopa_mpv_plain_form(env, "start-file");
  return vopa_mpv_call(env, "list",
                       {vopa_mpv_intern(env, ":event"), vopa_mpv_intern(env, "start-file"),
                        vopa_mpv_intern(env, ":entry"), vopa_mpv_make_int(env, start->playlist_entry_id)});
}

// The reply to a command sent with command-async: its ID and, when it
// failed, the (CODE . TEXT) pair that command gives for a failure.
emacs_value vopa_mpv_reply_form(emacs_env *env, const mpv_event *event) {
  emacs_value error = event->error < 0 ? vopa_mpv_mpv_error_pair(env, event->error) : vopa_mpv_nil(env);
  return vopa_mpv_call(env, "list",
                       {vopa_mpv_intern(env, ":event"), vopa_mpv_intern(env, "command-reply"),
                        vopa_mpv_intern(env, ":id"), vopa_mpv_make_int(env, static_cast<int64_t>(event->reply_userdata)),
                        vopa_mpv_intern(env, ":error"), error});
}

// The event's form, or null for an event that Lisp code is not told of.
emacs_value vopa_mpv_event_form(emacs_env *env, const mpv_event *event) {
  switch (vopa_mpv_raw_enum(event->event_id)) {
  case MPV_EVENT_SHUTDOWN:
    return vopa_mpv_plain_form(env, "shutdown");
  case MPV_EVENT_START_FILE:
    return vopa_mpv_start_file_form(env, event);
  case MPV_EVENT_END_FILE:
    return vopa_mpv_end_file_form(env, event);
  case MPV_EVENT_FILE_LOADED:
    return vopa_mpv_plain_form(env, "file-loaded");
  case MPV_EVENT_VIDEO_RECONFIG:
    return vopa_mpv_plain_form(env, "video-reconfig");
  case MPV_EVENT_SEEK:
    return vopa_mpv_plain_form(env, "seek");
  case MPV_EVENT_PLAYBACK_RESTART:
    return vopa_mpv_plain_form(env, "playback-restart");
  case MPV_EVENT_PROPERTY_CHANGE:
    return vopa_mpv_change_form(env, event);
  case MPV_EVENT_COMMAND_REPLY:
    return vopa_mpv_reply_form(env, event);
  default:
    return nullptr;
  }
}

}  // namespace

// Observing waits for nothing: libmpv's core fetches the values itself and
// hands them out as change events, so Lisp code can follow a property
// without a read that waits on the core while it opens a file.
emacs_value f_observe_property(emacs_env *env, ptrdiff_t nargs, emacs_value *args, void *) EMACS_NOEXCEPT {
  vopa_mpv *player = vopa_mpv_live(env, args[0]);
  if (player == nullptr)
    return vopa_mpv_nil(env);
  char *name = vopa_mpv_copy_string(env, args[1]);
  if (name == nullptr)
    return vopa_mpv_nil(env);
  mpv_format format = vopa_mpv_has_arg(env, nargs, args, 2) ? vopa_mpv_format_named(env, args[2])
                                                            : MPV_FORMAT_NODE;
  int status = g_mpv.mpv_observe_property(player->mpv, 0, name, format);
  vopa_mpv_free(name);
  if (status < 0)
    return vopa_mpv_mpv_error_pair(env, status);
  return vopa_mpv_t(env);
}

emacs_value f_poll_events(emacs_env *env, ptrdiff_t, emacs_value *args, void *) EMACS_NOEXCEPT {
  emacs_value forms = vopa_mpv_nil(env);
  vopa_mpv *player = vopa_mpv_live(env, args[0]);
  if (player == nullptr)
    return forms;
  for (int taken = 0; taken < k_max_events_per_poll; taken++) {
    mpv_event *event = g_mpv.mpv_wait_event(player->mpv, 0);
    if (event == nullptr || vopa_mpv_raw_enum(event->event_id) == MPV_EVENT_NONE)
      break;
    emacs_value form = vopa_mpv_event_form(env, event);
    if (form != nullptr)
      forms = vopa_mpv_cons(env, form, forms);
  }
  return vopa_mpv_call(env, "nreverse", {forms});
}
