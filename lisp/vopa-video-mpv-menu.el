;;; vopa-video-mpv-menu.el --- The Video menu of video buffers  -*- lexical-binding: t; -*-

;; Copyright (C) 2026 The vopa-video-mpv developers
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; The menu bar of a video buffer has a Video menu with its commands;
;; each item shows the command's key.

;;; Code:

(require 'vopa-video-mpv)
(require 'easymenu)

(easy-menu-define vopa-video-mpv-menu vopa-video-mpv-mode-map
  "Menu of video buffers."
  '("Video"
    ["Pause or Play" vopa-video-mpv-pause]
    ("Seek"
     ["Forward" vopa-video-mpv-seek-forward]
     ["Back" vopa-video-mpv-seek-backward]
     ["Forward a Minute" vopa-video-mpv-seek-forward-long]
     ["Back a Minute" vopa-video-mpv-seek-backward-long]
     ["Go to Time..." vopa-video-mpv-goto]
     ["Next Chapter" vopa-video-mpv-chapter-next]
     ["Previous Chapter" vopa-video-mpv-chapter-prev]
     ["Next Frame" vopa-video-mpv-frame-step]
     ["Previous Frame" vopa-video-mpv-frame-back-step])
    ("Speed and Sound"
     ["Faster" vopa-video-mpv-speed-up]
     ["Slower" vopa-video-mpv-speed-down]
     ["Normal Speed" vopa-video-mpv-speed-reset]
     ["Louder" vopa-video-mpv-volume-up]
     ["Quieter" vopa-video-mpv-volume-down]
     ["Mute or Unmute" vopa-video-mpv-mute])
    ("Tracks"
     ["Next Subtitles" vopa-video-mpv-cycle-subtitles]
     ["Add Subtitle File..." vopa-video-mpv-sub-add]
     ["Next Audio Track" vopa-video-mpv-cycle-audio])
    ("Playlist"
     ["Show Playlist" vopa-video-mpv-playlist]
     ["Next Entry" vopa-video-mpv-playlist-next]
     ["Previous Entry" vopa-video-mpv-playlist-prev])
    "---"
    ["A-B Loop" vopa-video-mpv-ab-loop]
    ["Screenshot" vopa-video-mpv-screenshot]
    ["Reload" vopa-video-mpv-reload]
    ["Full Window" vopa-video-mpv-full-window
     :style toggle :selected vopa-video-mpv--full-window]
    "---"
    ["Quit" vopa-video-mpv-quit]))

(provide 'vopa-video-mpv-menu)
;;; vopa-video-mpv-menu.el ends here
