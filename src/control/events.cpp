// vopa-video-mpv--native-poll-events.
#include "control/raw_enum.h"
#include "module/handlers.h"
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
  default:
    return nullptr;
  }
}

}  // namespace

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
