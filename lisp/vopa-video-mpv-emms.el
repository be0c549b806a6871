;;; vopa-video-mpv-emms.el --- An EMMS player that plays through vopa-video-mpv  -*- lexical-binding: t; -*-

;; Copyright (C) 2026 The vopa-video-mpv developers

;; Author: The vopa-video-mpv developers <dev@vopa-video-mpv.invalid>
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

;; `vopa-video-mpv-emms-player' is an EMMS player: video files of an
;; EMMS playlist play in a video buffer, audio files through the same
;; libmpv module with no buffer, and EMMS's pause, seek, stop and next
;; commands act on them.  When a track ends, EMMS goes on to the next.
;; A following video takes the window of the one before.
;;
;; To use it, put it first in EMMS's list of players:
;;
;;   (add-to-list 'emms-player-list 'vopa-video-mpv-emms-player)
;;
;; This file loads with EMMS: vopa-video-mpv.el requires it once `emms'
;; is loaded.

;;; Code:

(require 'emms)
(require 'emms-player-simple)
(require 'vopa-video-mpv)

(declare-function vopa-video-mpv--native-available-p "ext:vopa-video-mpv-module" (&optional library))

(defgroup vopa-video-mpv-emms nil
  "EMMS player that plays through vopa-video-mpv."
  :group 'vopa-video-mpv
  :prefix "vopa-video-mpv-emms-")

(defcustom vopa-video-mpv-emms-video-regexp
  (emms-player-simple-regexp "mp4" "m4v" "mkv" "webm" "avi" "mov" "ogv" "mpg" "mpeg"
                             "ts" "wmv" "flv" "3gp")
  "File names that EMMS plays in a video buffer."
  :type 'regexp)

(defcustom vopa-video-mpv-emms-audio-regexp
  (emms-player-simple-regexp "mp3" "ogg" "oga" "opus" "flac" "wav" "m4a" "aac" "wma"
                             "mka" "aiff")
  "File names that EMMS plays as sound only, with no buffer."
  :type 'regexp)

(defconst vopa-video-mpv-emms--interval 0.2
  "Seconds between two looks at whether the track has ended.")

(defvar vopa-video-mpv-emms--session nil
  "Session of the track EMMS plays through us, or nil.
For a video, the session of its buffer; for sound, one of our own.")

(defvar vopa-video-mpv-emms--buffer nil
  "Video buffer of the track EMMS plays, or nil for sound.")

(defvar vopa-video-mpv-emms--last-buffer nil
  "Video buffer of an ended track: the next video takes its window.")

(defvar vopa-video-mpv-emms--timer nil
  "Timer that watches the track for its end.")

(defun vopa-video-mpv-emms-playable-p (track)
  "Non-nil when TRACK is a video or audio file or URL that libmpv can play."
  (and (memq (emms-track-type track) '(file url))
       (let ((name (emms-track-name track)))
         (or (string-match-p vopa-video-mpv-emms-video-regexp name)
             (string-match-p vopa-video-mpv-emms-audio-regexp name)))
       ;; EMMS only learns that no player can play the track: the reason
       ;; goes to the echo area.
       (condition-case err
           (and (vopa-video-mpv--load-module) (vopa-video-mpv--native-available-p))
         (user-error (message "%s" (error-message-string err)) nil)
         (error nil))))

(defun vopa-video-mpv-emms-start (track)
  "Play TRACK: a video in a video buffer, sound with no buffer."
  (vopa-video-mpv-emms--release)
  (let ((source (emms-track-name track)))
    (if (string-match-p vopa-video-mpv-emms-video-regexp source)
        (vopa-video-mpv-emms--start-video source)
      (vopa-video-mpv-emms--start-sound source)))
  (setq vopa-video-mpv-emms--timer
        (run-with-timer vopa-video-mpv-emms--interval vopa-video-mpv-emms--interval
                        #'vopa-video-mpv-emms--watch))
  (emms-player-started 'vopa-video-mpv-emms-player))

(defun vopa-video-mpv-emms--start-video (source)
  "Play SOURCE in a video buffer, in the window of the last video if shown."
  (let* ((old vopa-video-mpv-emms--last-buffer)
         (window (and (buffer-live-p old) (get-buffer-window old t)))
         (buffer (if window
                     (with-selected-window window (vopa-video-mpv-play source))
                   (vopa-video-mpv-play source))))
    (setq vopa-video-mpv-emms--last-buffer nil)
    (when (buffer-live-p old) (kill-buffer old))
    (unless buffer
      (error "The vopa-video-mpv module is not loaded"))
    (vopa-video-mpv-emms--reclaim-name buffer)
    (with-current-buffer buffer
      (add-hook 'kill-buffer-hook #'vopa-video-mpv-emms--buffer-killed nil t))
    (setq vopa-video-mpv-emms--buffer buffer
          vopa-video-mpv-emms--session (buffer-local-value 'vopa-video-mpv--current buffer))))

(defun vopa-video-mpv-emms--reclaim-name (buffer)
  "Drop the <N> that BUFFER's name got while the last video's buffer had it.
That is when the same video plays again.  A buffer that the user
renamed keeps their name."
  (with-current-buffer buffer
    (let ((name (replace-regexp-in-string "<[0-9]+>\\'" "" (buffer-name))))
      (when (and (equal (buffer-name) vopa-video-mpv--given-name)
                 (not (get-buffer name)))
        (rename-buffer name)
        (setq vopa-video-mpv--given-name name)))))

(defun vopa-video-mpv-emms--start-sound (source)
  "Play SOURCE as sound only, on a player of our own."
  (let* ((player (let ((vopa-video-mpv-mpv-options
                        ;; No cover art to show, and an end-file event at the end.
                        (append '(("vid" . "no") ("keep-open" . "no")) vopa-video-mpv-mpv-options)))
                   (vopa-video-mpv--make-player 'sound)))
         (session (vopa-video-mpv--session-make :player player :method 'sound :source source))
         (failure (vopa-video-mpv--command session "loadfile"
                                           (if (vopa-video-mpv--url-p source) source
                                             (expand-file-name source)))))
    (when failure
      (vopa-video-mpv--destroy session)
      (error "Cannot play %s: %s" source failure))
    (setq vopa-video-mpv-emms--session session)))

(defun vopa-video-mpv-emms--release (&optional kill)
  "Let go of the track EMMS plays: stop watching, free a sound player.
A video buffer is killed when KILL is non-nil, else kept for its window."
  (when vopa-video-mpv-emms--timer
    (cancel-timer vopa-video-mpv-emms--timer)
    (setq vopa-video-mpv-emms--timer nil))
  (let ((session vopa-video-mpv-emms--session)
        (buffer vopa-video-mpv-emms--buffer))
    (setq vopa-video-mpv-emms--session nil
          vopa-video-mpv-emms--buffer nil)
    (cond ((buffer-live-p buffer)
           (if kill (kill-buffer buffer) (setq vopa-video-mpv-emms--last-buffer buffer)))
          ((and session (eq (vopa-video-mpv--session-method session) 'sound))
           (vopa-video-mpv--destroy session)))))

(defun vopa-video-mpv-emms--ended-p (session)
  "Non-nil when SESSION's track has played to its end or failed."
  (if (eq (vopa-video-mpv--session-method session) 'sound)
      (cl-some (lambda (event)
                 (and (eq (plist-get event :event) 'end-file)
                      (memq (plist-get event :reason) '(eof error))))
               (vopa-video-mpv--events session))
    (or (vopa-video-mpv--session-error session)
        (vopa-video-mpv-emms--now session "eof-reached" 'bool))))

(defun vopa-video-mpv-emms--now (session name format)
  "Property NAME of the video SESSION plays, in FORMAT, without waiting.
While libmpv opens the file its core answers a read only between its
steps: the value the events brought last is taken then."
  (if (vopa-video-mpv--settled-p session)
      (vopa-video-mpv--get session name format)
    (vopa-video-mpv--newest-value session name)))

(defun vopa-video-mpv-emms--watch ()
  "Tell EMMS when its track has ended; follow pauses made outside EMMS."
  (let ((session vopa-video-mpv-emms--session))
    (cond ((null session) (vopa-video-mpv-emms--release))
          ((vopa-video-mpv-emms--ended-p session)
           (vopa-video-mpv-emms--release)
           (emms-player-stopped))
          (t
           (let ((paused (and (if (eq (vopa-video-mpv--session-method session) 'sound)
                                     (vopa-video-mpv--get session "pause" 'bool)
                                   (vopa-video-mpv-emms--now session "pause" 'bool))
                                 t)))
             (unless (eq paused (and emms-player-paused-p t))
               (setq emms-player-paused-p paused)
               (run-hooks 'emms-player-paused-hook)))))))

(defun vopa-video-mpv-emms--buffer-killed ()
  "Tell EMMS that the user stopped its video by killing the buffer."
  (when (eq (current-buffer) vopa-video-mpv-emms--buffer)
    (setq vopa-video-mpv-emms--buffer nil)
    (vopa-video-mpv-emms--release)
    (let ((emms-player-stopped-p t))
      (emms-player-stopped))))

(defun vopa-video-mpv-emms-stop ()
  "Stop the track EMMS plays, and kill a video's buffer."
  (vopa-video-mpv-emms--release t)
  (emms-player-stopped))

(defun vopa-video-mpv-emms--run (&rest args)
  "Run libmpv command ARGS on the track EMMS plays."
  (let* ((session (or vopa-video-mpv-emms--session (error "Nothing is playing")))
         (failure (apply #'vopa-video-mpv--command session args)))
    (when failure
      (error "%s: %s" (car args) failure))))

(defun vopa-video-mpv-emms-pause ()
  "Pause the track EMMS plays."
  (vopa-video-mpv-emms--run "set" "pause" "yes"))

(defun vopa-video-mpv-emms-resume ()
  "Go on playing the track EMMS plays."
  (vopa-video-mpv-emms--run "set" "pause" "no"))

(defun vopa-video-mpv-emms--seek (video &rest args)
  "Seek the track EMMS plays: a video by calling VIDEO in its buffer.
Its buffer's own seeks go the same way, so that they and EMMS's add
up, and one still landing is not sent again over the other.  Sound
is seeked by the libmpv command ARGS."
  (let ((buffer (and vopa-video-mpv-emms--session
                     (vopa-video-mpv--session-buffer vopa-video-mpv-emms--session))))
    (if (buffer-live-p buffer)
        (with-current-buffer buffer (funcall video))
      (apply #'vopa-video-mpv-emms--run args))))

(defun vopa-video-mpv-emms-seek (seconds)
  "Seek the track EMMS plays by SECONDS."
  (vopa-video-mpv-emms--seek (lambda () (vopa-video-mpv--seek-by seconds))
                             "seek" seconds "relative"))

(defun vopa-video-mpv-emms-seek-to (seconds)
  "Seek the track EMMS plays to SECONDS from its start."
  (vopa-video-mpv-emms--seek (lambda () (vopa-video-mpv--run "seek" seconds "absolute"))
                             "seek" seconds "absolute"))

(add-hook 'kill-emacs-hook #'vopa-video-mpv-emms--release)

(defvar vopa-video-mpv-emms-player
  (let ((player (emms-player #'vopa-video-mpv-emms-start #'vopa-video-mpv-emms-stop
                             #'vopa-video-mpv-emms-playable-p)))
    (dolist (entry `((pause . vopa-video-mpv-emms-pause)
                     (resume . vopa-video-mpv-emms-resume)
                     (seek . vopa-video-mpv-emms-seek)
                     (seek-to . vopa-video-mpv-emms-seek-to)))
      (emms-player-set player (car entry) (cdr entry)))
    player)
  "EMMS player that plays video in a video buffer and sound with no buffer.
Add it to `emms-player-list' to use it.")

(provide 'vopa-video-mpv-emms)
;;; vopa-video-mpv-emms.el ends here
