;;; vopa-video-mpv.el --- Watch videos in Emacs buffers, played by libmpv  -*- lexical-binding: t; -*-

;; Copyright (C) 2026 The vopa-video-mpv developers

;; Author: The vopa-video-mpv developers <dev@vopa-video-mpv.invalid>
;; Version: 0.1.0
;; Package-Requires: ((emacs "28.1"))
;; Keywords: multimedia
;; URL: https://vopa-video-mpv.invalid/
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;; This program is free software: you can redistribute it and/or modify
;; it under the terms of the GNU General Public License as published by
;; the Free Software Foundation, either version 3 of the License, or
;; (at your option) any later version.

;; This program is distributed in the hope that it will be useful,
;; but WITHOUT ANY WARRANTY; without even the implied warranty of
;; MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.  See the
;; GNU General Public License for more details.

;; You should have received a copy of the GNU General Public License
;; along with this program.  If not, see <https://www.gnu.org/licenses/>.

;;; Commentary:

;; `vopa-video-mpv-play' plays a file or URL in a buffer of its own,
;; with libmpv doing the decoding through the native module
;; vopa-video-mpv.so.  Called from Lisp with no argument it plays a
;; built-in test pattern, so the package can be tried with no media at
;; hand: M-x vopa-video-mpv-play-test-pattern.
;;
;; The picture follows the window's size and keeps the video's aspect
;; ratio.  How it reaches the screen is chosen per buffer (see
;; `vopa-video-mpv-display-method'): frames written by a background
;; thread to a ring of image files on graphical frames, frames rendered
;; on demand as PPM images where TIFF images are not available, and
;; coloured half-block characters in a text terminal.
;;
;; When the module has not been built, playing offers to build it with
;; CMake (see `vopa-video-mpv-build-module').
;;
;; Keys in a video buffer are listed by `describe-mode' (\\[describe-mode]).
;;
;; This file holds the options, the keys and the mode; at its end it
;; loads the package's other files, one concern each: -module (finding,
;; building and calling the module), -display (how the picture reaches
;; the screen), -playback (sessions, the refresh timer, player events),
;; -commands, then -feedback, -position, -playlist, -mouse,
;; -full-window, -files and -menu.

;;; Code:

(require 'cl-lib)

;;;; Options

(defgroup vopa-video-mpv nil
  "Watch videos in Emacs buffers, played by libmpv."
  :group 'multimedia
  :prefix "vopa-video-mpv-")

(defcustom vopa-video-mpv-module-file nil
  "File name of the compiled module, or nil to look for it.
When nil, the module is looked for in the file named by the
environment variable VOPA_VIDEO_MPV_MODULE, then next to this
package and in its build directory (`vopa-video-mpv-build-directory')."
  :type '(choice (const :tag "Look for it" nil) file))

(defcustom vopa-video-mpv-build-directory nil
  "Directory in which `vopa-video-mpv-build-module' builds the module.
When nil, the directory \"build\" in the package's source tree."
  :type '(choice (const :tag "build/ in the source tree" nil) directory))

(defcustom vopa-video-mpv-display-method 'auto
  "How the picture reaches the screen.
`auto' chooses by the frame: the GPU overlay where the module
offers one, the background ring on other graphical frames (or PPM
images when this Emacs cannot show TIFF images), and half-block
characters on a text terminal.  The other values force one way:
`gpu' draws through the module's GPU overlay; `ring' shows the
images that a background thread writes to a ring of TIFF files;
`ppm' renders each frame on Emacs's thread as a PPM image; `text'
draws the video with coloured half-block characters, two pixels
a cell."
  :type '(choice (const :tag "Choose by frame" auto)
                 (const :tag "GPU overlay" gpu)
                 (const :tag "Background ring of TIFF files" ring)
                 (const :tag "PPM images rendered on demand" ppm)
                 (const :tag "Half-block characters" text)))

(defcustom vopa-video-mpv-mpv-options nil
  "Extra libmpv options for new players, as an alist (NAME . VALUE).
NAME and VALUE are strings in libmpv's own syntax, for example
\((\"ao\" . \"null\") (\"hwdec\" . \"no\"))."
  :type '(alist :key-type string :value-type string))

(defcustom vopa-video-mpv-decoder-threads 4
  "Most threads that libmpv's video decoder uses, or nil for libmpv's own choice.
libmpv's own choice is one a core, up to 16: each thread holds
frames of its own, so on a machine with many cores that costs
hundreds of MB of Emacs's memory for a 1080p video and plays no
better.  The libmpv option \"vd-lavc-threads\" in
`vopa-video-mpv-mpv-options' takes precedence."
  :type '(choice (const :tag "libmpv's choice" nil) integer))

(defcustom vopa-video-mpv-scaler-threads 1
  "Most threads that libmpv's software scaler uses, or nil for libmpv's own choice.
libmpv's own choice is one a core.  The scaler sets itself up again
for each size it renders at, once per thread, before the first
picture of each file, and that set-up is most of libmpv's first
render: a 720p file's took 11 ms (median) on one thread against 17.5
on four, and 30 to 60 on 15.  One thread keeps up with what the
background ring shows, which Emacs's own thread loads frame by frame:
a 1080p frame scales in 6 to 8 ms on it, as fast as on four on a busy
machine.  More threads help only larger pictures.  The GPU
overlay does not use it.  The libmpv option \"zimg-threads\" in
`vopa-video-mpv-mpv-options' takes precedence."
  :type '(choice (const :tag "libmpv's choice" nil) integer))

(defcustom vopa-video-mpv-test-pattern "av://lavfi:testsrc2=size=1280x720:rate=30"
  "What `vopa-video-mpv-play' plays when called with no source.
A libmpv source that needs no media file."
  :type 'string)

(defcustom vopa-video-mpv-refresh-interval 0.01
  "Seconds between two looks for a new frame and new player events.
After a look that drew a picture the pause is longer when drawing
cost more: two thirds of that cost, so that Emacs keeps time for
input, processes and timers whatever a frame costs."
  :type 'number)

(defcustom vopa-video-mpv-overlay-refresh-interval 0.05
  "Seconds between two looks at the layout and player events with the GPU overlay.
The overlay draws each frame itself; the package only follows the
window and the player, so it looks less often than for the other paths."
  :type 'number)

(defcustom vopa-video-mpv-status-interval 0.25
  "Seconds between two updates of the mode line's playback status."
  :type 'number)

(defcustom vopa-video-mpv-ring-fps 'video
  "Most frames a second that the background ring renders.
`video' caps it at the video's own frame rate, nil sets no limit."
  :type '(choice (const :tag "The video's own rate" video)
                 (const :tag "No limit" nil)
                 integer))

(defcustom vopa-video-mpv-terminal-color-levels 6
  "Levels of each colour channel in the half blocks of a 24-bit terminal.
A terminal's redisplay pays for each change of colour along a line,
and much more for each pair of colours it has not drawn before:
with fewer levels there are fewer of both.  6 levels make 216
colours, as many as a 256-colour terminal has for pictures; 256
keeps every colour."
  :type 'integer)

(defcustom vopa-video-mpv-terminal-frame-budget 0.05
  "Seconds a half-block picture may cost a refresh, redisplay included.
Emacs reads process output and `emacsclient' only between two
refreshes, so a dearer picture holds them back.  While pictures cost
more (on average, garbage collections left out), the next ones show
fewer colours across, each spread over two cells or more, which a
terminal redraws for less; they show more again once that fits.
Nil always shows a colour a cell."
  :type '(choice (const :tag "Always every cell" nil) number))

(defcustom vopa-video-mpv-terminal-refresh-budget 0.03
  "Seconds one refresh may spend drawing half blocks, redisplay included.
Emacs reads process output and `emacsclient' only between two
refreshes.  A picture that costs more (on average, garbage
collections left out) is drawn in two halves, the upper on one
refresh and the lower on the next, so that Emacs reads them in
between; the picture is whole once its lower half is drawn.  Nil
draws every picture in one refresh."
  :type '(choice (const :tag "Always in one refresh" nil) number))

(defcustom vopa-video-mpv-pause-when-hidden nil
  "Non-nil pauses a video while no window shows its buffer.
Otherwise a hidden video plays on, sound included, but draws
nothing and decodes no picture until it is shown again."
  :type 'boolean)

(defcustom vopa-video-mpv-stall-seconds 5
  "Seconds without a first picture after which a video buffer says so.
It then shows the state of libmpv's cache, which tells a stream
that is slow to come from one that cannot be played."
  :type 'number)

(defface vopa-video-mpv-background
  '((t :background "black" :foreground "grey80"))
  "Face of a video buffer: the bars around the picture and the text shown in its place."
  :group 'vopa-video-mpv)

(defcustom vopa-video-mpv-seek-step 5
  "Seconds that a short seek moves."
  :type 'number)

(defcustom vopa-video-mpv-seek-long-step 60
  "Seconds that a long seek moves."
  :type 'number)

(defcustom vopa-video-mpv-volume-step 5
  "Volume points that one volume command adds or takes away."
  :type 'number)

(defcustom vopa-video-mpv-speed-factor 1.1
  "Factor by which one speed command multiplies or divides the speed."
  :type 'number)

(defcustom vopa-video-mpv-screenshot-directory nil
  "Directory for screenshots, or nil for the buffer's `default-directory'.
A video buffer's `default-directory' is that of the file it plays,
when that is a local file."
  :type '(choice (const :tag "Buffer's directory" nil) directory))

;;;; Mode

(defvar vopa-video-mpv-mode-map
  (let ((map (make-sparse-keymap)))
    (dolist (binding
             '(("SPC" . vopa-video-mpv-pause)
               ;; Not `special-mode''s scrolling: a shifted space is a space.
               ("S-SPC" . vopa-video-mpv-pause)
               ("p" . vopa-video-mpv-pause)
               ("<right>" . vopa-video-mpv-seek-forward)
               ("<left>" . vopa-video-mpv-seek-backward)
               ("<up>" . vopa-video-mpv-seek-forward-long)
               ("<down>" . vopa-video-mpv-seek-backward-long)
               ("." . vopa-video-mpv-frame-step)
               ("," . vopa-video-mpv-frame-back-step)
               ("]" . vopa-video-mpv-speed-up)
               ("[" . vopa-video-mpv-speed-down)
               ("DEL" . vopa-video-mpv-speed-reset)
               ("0" . vopa-video-mpv-volume-up)
               ("9" . vopa-video-mpv-volume-down)
               ("m" . vopa-video-mpv-mute)
               ("j" . vopa-video-mpv-cycle-subtitles)
               ("#" . vopa-video-mpv-cycle-audio)
               ("l" . vopa-video-mpv-ab-loop)
               (">" . vopa-video-mpv-playlist-next)
               ("<" . vopa-video-mpv-playlist-prev)
               ("s" . vopa-video-mpv-screenshot)
               ;; As `special-mode''s `revert-buffer' does, named in the menu and help.
               ("g" . vopa-video-mpv-reload)
               ("q" . vopa-video-mpv-quit)
               ("J" . vopa-video-mpv-sub-add)
               ("t" . vopa-video-mpv-goto)
               ("<next>" . vopa-video-mpv-chapter-next)
               ("<prior>" . vopa-video-mpv-chapter-prev)
               ("P" . vopa-video-mpv-playlist)
               ("f" . vopa-video-mpv-full-window)
               ("<mouse-1>" . vopa-video-mpv-mouse-pause)
               ("<down-mouse-1>" . ignore)
               ("<mouse-4>" . vopa-video-mpv-mouse-seek-forward)
               ("<mouse-5>" . vopa-video-mpv-mouse-seek-backward)
               ("<wheel-up>" . vopa-video-mpv-mouse-seek-forward)
               ("<wheel-down>" . vopa-video-mpv-mouse-seek-backward)))
      (define-key map (kbd (car binding)) (cdr binding)))
    map)
  "Keys of video buffers.")

(define-derived-mode vopa-video-mpv-mode special-mode "Video"
  "Major mode of a buffer that plays a video with libmpv.
Start one with `vopa-video-mpv-play'.  Killing the buffer stops the
player.

\\{vopa-video-mpv-mode-map}"
  :group 'vopa-video-mpv
  (setq buffer-undo-list t
        truncate-lines t
        cursor-type nil
        show-trailing-whitespace nil
        mode-line-process '("" vopa-video-mpv--playlist-position (:eval (vopa-video-mpv--fitted-status)))
        revert-buffer-function #'vopa-video-mpv-reload)
  ;; The video's position is in the status: a place in the buffer ("All
  ;; L1") means nothing here, and narrow windows need its room.
  (setq-local mode-line-position nil)
  (setq-local mode-line-buffer-identification '(:eval (vopa-video-mpv--fitted-name)))
  (face-remap-add-relative 'default 'vopa-video-mpv-background)
  (face-remap-add-relative 'fringe 'vopa-video-mpv-background)
  ;; Lines of one character in thousands of faces: composing and
  ;; reordering them would cost redisplay a fifth of its time for nothing.
  (setq-local auto-composition-mode nil)
  (setq bidi-paragraph-direction 'left-to-right
        bidi-inhibit-bpa t)
  (add-hook 'window-size-change-functions #'vopa-video-mpv--window-changed nil t)
  (add-hook 'window-selection-change-functions #'vopa-video-mpv--window-changed nil t)
  (add-hook 'kill-buffer-hook #'vopa-video-mpv--cleanup nil t)
  (add-hook 'change-major-mode-hook #'vopa-video-mpv--cleanup nil t))

(provide 'vopa-video-mpv)

;; The package's other files, one concern each; each requires this one.
(require 'vopa-video-mpv-module)        ; finding, building and calling the module
(require 'vopa-video-mpv-display)       ; choosing the method, picture size, drawing
(require 'vopa-video-mpv-playback)      ; sessions, the refresh timer, player events
(require 'vopa-video-mpv-commands)      ; the commands bound in video buffers
(require 'vopa-video-mpv-feedback)      ; what a command did, in the echo area
(require 'vopa-video-mpv-position)      ; resume, go to a time, chapters
(require 'vopa-video-mpv-playlist)      ; directories, the playlist buffer
(require 'vopa-video-mpv-mouse)         ; clicks, wheel, the progress bar
(require 'vopa-video-mpv-full-window)   ; the video alone in its frame
(require 'vopa-video-mpv-files)         ; Dired and `find-file'
(require 'vopa-video-mpv-menu)          ; the Video menu

;; Integrations load with the package they serve, whichever loads first.
;;;###autoload
(with-eval-after-load 'ol (require 'vopa-video-mpv-org))
;;;###autoload
(with-eval-after-load 'emms (require 'vopa-video-mpv-emms))
;;; vopa-video-mpv.el ends here
