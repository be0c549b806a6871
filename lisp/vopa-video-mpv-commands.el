;;; vopa-video-mpv-commands.el --- The commands of video buffers  -*- lexical-binding: t; -*-

;; Copyright (C) 2026 The vopa-video-mpv developers
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; Pausing, seeking, stepping frames, speed, volume, tracks, the A-B
;; loop, the playlist, reloading, screenshots and quitting, each a
;; command bound in `vopa-video-mpv-mode-map'.

;;; Code:

(require 'vopa-video-mpv)

;;;; Commands

(defun vopa-video-mpv--unwaited-p (session args)
  "Non-nil when the libmpv command ARGS is sent for SESSION without waiting.
That is going to another entry or loading this one again, and the
start option set for it: pressed while a file opens, they would wait
for libmpv's core (see `vopa-video-mpv--command-async').  A failure
is said when the reply comes.  Removing and appending entries too,
but only while the file opens: a read made after a command sent so
may be answered before it runs, and the playlist buffer reads the
playlist at once when that does not wait."
  (pcase args
    (`(,(or "playlist-next" "playlist-prev" "playlist-play-index") . ,_) t)
    (`("set" "start" ,_) t)
    ((or `("playlist-remove" . ,_) `("loadfile" ,_ ,(or "append" "append-play") . ,_))
     (not (vopa-video-mpv--settled-p session)))))

(defun vopa-video-mpv--run (&rest args)
  "Run libmpv command ARGS for the current video buffer.
Signal a `user-error' with libmpv's text when it fails; for a
command sent without waiting (`vopa-video-mpv--unwaited-p'), when it
cannot be sent, and say the failure its reply brings."
  (let* ((session (vopa-video-mpv--session))
         (send (if (vopa-video-mpv--unwaited-p session args)
                   #'vopa-video-mpv--command-async
                 #'vopa-video-mpv--command))
         ;; libmpv pauses at the end; an entry gone to from there plays.
         ;; A reload (g) stays where it was.
         (to-play (and (vopa-video-mpv--at-end-p session)
                       (vopa-video-mpv--leaves-file-p session args)
                       (not (member args '(("stop") ("playlist-play-index" "current")))))))
    (vopa-video-mpv--before-command session args)
    (when (vopa-video-mpv--moves-position-p args)
      (vopa-video-mpv--forget-seeks session)
      (vopa-video-mpv--leave-end))
    (let ((failure (apply send session args)))
      (when failure
        (user-error "%s: %s" (car args) failure)))
    (when to-play
      ;; Sent as the command was, so that it comes after it.
      (funcall send session "set" "pause" "no"))
    (vopa-video-mpv--update-status session)
    (vopa-video-mpv--feedback session args)))

(defconst vopa-video-mpv--reply-failures
  '(("playlist-next" . "Last entry") ("playlist-prev" . "First entry"))
  "What the failure of these commands means, by the command's name.
libmpv refuses to go past the playlist's ends, saying only \"error
running command\".")

(defun vopa-video-mpv--reply-event (session event)
  "Say that a command sent for SESSION failed, when EVENT is its reply."
  (when (eq (plist-get event :event) 'command-reply)
    (let ((sent (assq (plist-get event :id) (vopa-video-mpv--session-replies session)))
          (failure (plist-get event :error)))
      (when sent
        (setf (vopa-video-mpv--session-replies session)
              (delq sent (vopa-video-mpv--session-replies session)))
        (when failure
          ;; A refused command leaves no file.
          (setf (vopa-video-mpv--session-leaving session) nil)
          (message "%s" (or (cdr (assoc (cadr sent) vopa-video-mpv--reply-failures))
                            (format "%s: %s" (cadr sent) (vopa-video-mpv--failure-text failure)))))))))

(add-hook 'vopa-video-mpv--event-functions #'vopa-video-mpv--reply-event)

(defun vopa-video-mpv-pause ()
  "Pause playback, or go on playing when paused.
At the end of the file, play it again from the start."
  (interactive)
  (if (not (vopa-video-mpv--at-end-p (vopa-video-mpv--session)))
      (vopa-video-mpv--run "cycle" "pause")
    (vopa-video-mpv--leave-end)
    (vopa-video-mpv--run "seek" 0 "absolute")
    (vopa-video-mpv--run "set" "pause" "no")))

(defun vopa-video-mpv--leave-end ()
  "Forget that the current video was sent past its end, if it was."
  (setf (vopa-video-mpv--session-past-end (vopa-video-mpv--session)) nil))

(defconst vopa-video-mpv--exact-seek-stretch 10.0
  "Seconds before the end within which seeks forward are exact.
Key frames are often this far apart; a seek to a key frame finds none
after the last one and lands on it, behind where the seek started.")

(defun vopa-video-mpv--seek-by (seconds)
  "Seek the current video by SECONDS, noting when that leads past its end.
A seek past the end stops at the last frame without libmpv calling
it the end, yet the video stands at its end.  Seeks sent before the
last one has landed add up."
  (let* ((session (vopa-video-mpv--session))
         (from (or (vopa-video-mpv--session-seek-target session)
                   (vopa-video-mpv--get session "time-pos" 'float)))
         (duration (vopa-video-mpv--duration session t))
         (past-end (and from duration (>= (+ from seconds) duration)))
         (exact (and from duration (> seconds 0)
                     (>= (+ from seconds) (- duration vopa-video-mpv--exact-seek-stretch)))))
    (vopa-video-mpv--leave-end)
    ;; Near the end a seek to a key frame may go back: decoding from the
    ;; last key frame costs less than that surprise.
    (vopa-video-mpv--run "seek" seconds (if exact "relative+exact" "relative"))
    (when from
      (unless (vopa-video-mpv--session-seek-target session)
        (setf (vopa-video-mpv--session-seek-from session) from))
      (setf (vopa-video-mpv--session-seek-target session) (+ from seconds)
            (vopa-video-mpv--session-past-end session) past-end))))

(defun vopa-video-mpv--moves-position-p (args)
  "Non-nil when the libmpv command ARGS would move the position.
A relative seek does not count: it goes on from those sent before it."
  (pcase args
    (`("seek" ,_) nil)
    (`("seek" ,_ ,(pred (string-prefix-p "relative")) . ,_) nil)
    (`(,(or "seek" "frame-back-step" "revert-seek" "sub-seek") . ,_) t)
    (`(,(or "add" "set" "cycle") "chapter" . ,_) t)))

(defun vopa-video-mpv--seek-landed (session event)
  "Seek SESSION again, exactly, when EVENT ends a forward seek that went back.
With no key frame between the target and the end, a seek forward lands
on the last key frame, behind where it started."
  (when (eq (plist-get event :event) 'playback-restart)
    (let ((from (vopa-video-mpv--session-seek-from session))
          (target (vopa-video-mpv--session-seek-target session)))
      (setf (vopa-video-mpv--session-seek-from session) nil)
      ;; Read only after a seek forward: a file that opens answers reads late.
      (when (and from target (> target from))
        (let ((position (vopa-video-mpv--get session "time-pos" 'float))
              (path (vopa-video-mpv--get session "path" 'string)))
          ;; Events are handled late: when the next file has begun meanwhile,
          ;; the position read is that file's, and the seek is not for it.
          (when (and position (< position from)
                     (equal path (vopa-video-mpv--session-path session)))
            (vopa-video-mpv--command session "seek" target "absolute+exact")))))))

(add-hook 'vopa-video-mpv--event-functions #'vopa-video-mpv--seek-landed)

(defun vopa-video-mpv-seek-forward (&optional seconds)
  "Seek forward by SECONDS, `vopa-video-mpv-seek-step' by default.
Interactively, a numeric prefix argument gives SECONDS."
  (interactive "P")
  (vopa-video-mpv--seek-by (if seconds (prefix-numeric-value seconds) vopa-video-mpv-seek-step)))

(defun vopa-video-mpv-seek-backward (&optional seconds)
  "Seek back by SECONDS, `vopa-video-mpv-seek-step' by default.
Interactively, a numeric prefix argument gives SECONDS."
  (interactive "P")
  (vopa-video-mpv--seek-by (- (if seconds (prefix-numeric-value seconds) vopa-video-mpv-seek-step))))

(defun vopa-video-mpv-seek-forward-long ()
  "Seek forward by `vopa-video-mpv-seek-long-step' seconds."
  (interactive)
  (vopa-video-mpv--seek-by vopa-video-mpv-seek-long-step))

(defun vopa-video-mpv-seek-backward-long ()
  "Seek back by `vopa-video-mpv-seek-long-step' seconds."
  (interactive)
  (vopa-video-mpv--seek-by (- vopa-video-mpv-seek-long-step)))

(defun vopa-video-mpv-frame-step ()
  "Pause and show the next frame."
  (interactive)
  (vopa-video-mpv--leave-end)
  (vopa-video-mpv--run "frame-step"))

(defun vopa-video-mpv-frame-back-step ()
  "Pause and show the previous frame."
  (interactive)
  (vopa-video-mpv--leave-end)
  (vopa-video-mpv--run "frame-back-step"))

(defun vopa-video-mpv-speed-up ()
  "Play faster, by `vopa-video-mpv-speed-factor'."
  (interactive)
  (vopa-video-mpv--run "multiply" "speed" vopa-video-mpv-speed-factor))

(defun vopa-video-mpv-speed-down ()
  "Play slower, by `vopa-video-mpv-speed-factor'."
  (interactive)
  (vopa-video-mpv--run "multiply" "speed" (/ 1.0 vopa-video-mpv-speed-factor)))

(defun vopa-video-mpv-speed-reset ()
  "Play at normal speed."
  (interactive)
  (vopa-video-mpv--run "set" "speed" "1"))

(defun vopa-video-mpv-volume-up ()
  "Raise the volume by `vopa-video-mpv-volume-step'."
  (interactive)
  (vopa-video-mpv--run "add" "volume" vopa-video-mpv-volume-step))

(defun vopa-video-mpv-volume-down ()
  "Lower the volume by `vopa-video-mpv-volume-step'."
  (interactive)
  (vopa-video-mpv--run "add" "volume" (- vopa-video-mpv-volume-step)))

(defun vopa-video-mpv-mute ()
  "Mute the sound, or bring it back."
  (interactive)
  (vopa-video-mpv--run "cycle" "mute"))

(defun vopa-video-mpv-cycle-subtitles ()
  "Show the next subtitle track, or none after the last."
  (interactive)
  (vopa-video-mpv--run "cycle" "sub"))

(defun vopa-video-mpv-cycle-audio ()
  "Play the next audio track."
  (interactive)
  (let ((session (vopa-video-mpv--session)))
    (vopa-video-mpv--run "cycle" "audio")
    ;; Where none was playing, libmpv tries its audio outputs again, and
    ;; leaves the track if none opens: until then, what it plays is not
    ;; known.
    (vopa-video-mpv--await-sound session)
    (vopa-video-mpv--sound-settled session)))

(defun vopa-video-mpv-ab-loop ()
  "Set the A point of a loop, then its B point, then clear the loop.
While it loops, the mode line says \"A-B\" after the position."
  (interactive)
  (vopa-video-mpv--run "ab-loop"))

(defun vopa-video-mpv--playlist-step (command edge)
  "Run the playlist COMMAND, or say that the playlist ends there.
EDGE is `last' or `first': the entry where COMMAND cannot go on
unless the playlist loops."
  (let ((session (vopa-video-mpv--session)))
    (if (and (vopa-video-mpv--session-started session)
             (vopa-video-mpv--playlist-read-waits-p session))
        ;; Where the playlist stands would wait for libmpv's core, which
        ;; opens the file: libmpv refuses to go past an end, and the
        ;; reply says so (`vopa-video-mpv--reply-failures').  Before the
        ;; first file has started, entries are counted here instead
        ;; (`vopa-video-mpv--move-in-playlist').
        (vopa-video-mpv--run command)
      (let* ((pos (or (vopa-video-mpv--session-pending-entry session)
                      (vopa-video-mpv--current-value session "playlist-pos" 'int)
                      -1))
             (count (or (vopa-video-mpv--current-value session "playlist-count" 'int) 0)))
        (when (and (member (vopa-video-mpv--current-value session "loop-playlist" 'string) '(nil "no"))
                   (if (eq edge 'last) (>= pos (1- count)) (<= pos 0)))
          (user-error "%s" (cdr (assoc command vopa-video-mpv--reply-failures))))
        (vopa-video-mpv--move-in-playlist
         session (list command) (mod (+ pos (if (eq edge 'last) 1 -1)) (max count 1)))))))

(defun vopa-video-mpv--move-in-playlist (session args index)
  "Run the libmpv command ARGS, which plays entry INDEX of SESSION's playlist.
Until its first file has started, libmpv drops such a command: it
starts its first entry whatever came before.  Until then the entry
is kept, and played once that file has started."
  (if (vopa-video-mpv--session-started session)
      (apply #'vopa-video-mpv--run args)
    (setf (vopa-video-mpv--session-pending-entry session) index)))

(defun vopa-video-mpv--first-start (session event)
  "Play the entry asked for before SESSION's first file started.
EVENT is the one that tells of that start."
  (when (and (eq (plist-get event :event) 'start-file)
             (not (vopa-video-mpv--session-started session)))
    (setf (vopa-video-mpv--session-started session) t)
    (let ((entry (vopa-video-mpv--session-pending-entry session)))
      (when entry
        (setf (vopa-video-mpv--session-pending-entry session) nil)
        (vopa-video-mpv--before-command session (list "playlist-play-index" entry))
        ;; Not waited for: a refresh that comes late takes this start
        ;; while the file already loads, when the core answers only
        ;; between its steps.  A failure is said when its reply comes.
        (let ((failure (vopa-video-mpv--command-async session "playlist-play-index" entry)))
          (when failure
            (message "vopa-video-mpv: Cannot play entry %d: %s" (1+ entry) failure)))))))

(add-hook 'vopa-video-mpv--event-functions #'vopa-video-mpv--first-start)

(defun vopa-video-mpv-playlist-next ()
  "Play the next entry of the playlist."
  (interactive)
  (vopa-video-mpv--playlist-step "playlist-next" 'last))

(defun vopa-video-mpv-playlist-prev ()
  "Play the previous entry of the playlist."
  (interactive)
  (vopa-video-mpv--playlist-step "playlist-prev" 'first))

(defun vopa-video-mpv-reload (&rest _)
  "Load the current entry again and go on from the same position.
This is also `revert-buffer' in video buffers."
  (interactive)
  (let* ((session (vopa-video-mpv--session))
         (position (vopa-video-mpv--position session)))
    ;; The start option applies to the next load; the file-loaded event
    ;; that the load brings puts it back.
    (when position
      (vopa-video-mpv--run "set" "start" (format "%.3f" position))
      (setf (vopa-video-mpv--session-reload-start session) t))
    (vopa-video-mpv--run "playlist-play-index" "current")))

(defun vopa-video-mpv--screenshot-file ()
  "A new file name for a screenshot of the current buffer's video."
  (expand-file-name (format-time-string "vopa-video-mpv-%Y%m%d-%H%M%S-%3N.tif")
                    (or vopa-video-mpv-screenshot-directory default-directory)))

(defun vopa-video-mpv-screenshot (&optional file)
  "Save the current frame as a TIFF image in FILE.
FILE defaults to a new name in `vopa-video-mpv-screenshot-directory'.
The frame is saved at the video's own size, except with the
background ring, which saves the picture shown.  Return FILE."
  (interactive)
  (let* ((session (vopa-video-mpv--session))
         (file (expand-file-name (or file (vopa-video-mpv--screenshot-file))))
         (size (or (vopa-video-mpv--session-video session)
                   (user-error "No video to take a screenshot of")))
         (limit (vopa-video-mpv--size-limit (vopa-video-mpv--session-method session)))
         ;; The module makes its files private, as the frames must be;
         ;; a screenshot is the user's, made as Emacs makes files.
         (modes (or (file-modes file) (logand #o666 (default-file-modes)))))
    (unless (if (eq (vopa-video-mpv--session-method session) 'ring)
                ;; The ring leaves the file shown alone until two more are.
                ;; A file that cannot be written gets the same message as a
                ;; failed render.
                (let ((shown (plist-get (cdr (vopa-video-mpv--session-image session)) :file)))
                  (when shown
                    (ignore-error file-error
                      (copy-file shown file t)
                      t)))
              (vopa-video-mpv--write-tiff session file (min limit (car size)) (min limit (cdr size))))
      (user-error "Could not save a screenshot to %s" file))
    (unless (eql (file-modes file) modes)
      (set-file-modes file modes))
    (message "Saved %s" file)
    file))

(defun vopa-video-mpv-quit ()
  "Stop the video and kill its buffer."
  (interactive)
  (vopa-video-mpv--session)
  (quit-window t))

(provide 'vopa-video-mpv-commands)
;;; vopa-video-mpv-commands.el ends here
