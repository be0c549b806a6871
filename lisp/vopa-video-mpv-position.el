;;; vopa-video-mpv-position.el --- Resume, go to a time, chapters  -*- lexical-binding: t; -*-

;; Copyright (C) 2026 The vopa-video-mpv developers
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; Where in a video one is: a file starts again where it was left
;; (libmpv's watch-later files, kept under `user-emacs-directory'),
;; `vopa-video-mpv-goto' goes to a typed time, and chapters go back and
;; forth with their title shown.

;;; Code:

(require 'vopa-video-mpv)

(defcustom vopa-video-mpv-resume t
  "Non-nil means a file starts again where it was left.
The position is saved when its video buffer is killed, when Emacs
exits, when another entry of the playlist is chosen and when the
entry playing is removed from the playlist, in
`vopa-video-mpv-resume-directory'.  A file played to its end, or left
in its first second, starts from its beginning next time."
  :type 'boolean
  :group 'vopa-video-mpv)

(defcustom vopa-video-mpv-resume-directory nil
  "Directory where the positions to resume from are kept.
When nil, \"vopa-video-mpv/watch-later\" in `user-emacs-directory'."
  :type '(choice (const :tag "In `user-emacs-directory'" nil) directory)
  :group 'vopa-video-mpv)

;;;; Resume

(defun vopa-video-mpv--resume-dir ()
  "Directory where the positions to resume from are kept."
  (expand-file-name (or vopa-video-mpv-resume-directory "vopa-video-mpv/watch-later/")
                    user-emacs-directory))

(defvar-local vopa-video-mpv--start-option nil
  "The start option this buffer's player was made with: (VALUE . FIRST).
FIRST is non-nil until the first file has loaded.")

(defun vopa-video-mpv--resume-setup (session)
  "Have SESSION's player resume files, or not, by `vopa-video-mpv-resume'."
  (setq vopa-video-mpv--start-option
        (cons (vopa-video-mpv--get session "options/start" 'string) t))
  (if (not vopa-video-mpv-resume)
      (vopa-video-mpv--command session "set" "resume-playback" "no")
    (vopa-video-mpv--command session "set" "watch-later-directory" (vopa-video-mpv--resume-dir))
    ;; Not how it was left: a file asked to play plays, though it was
    ;; left paused, and an A-B loop set then would hold it, unseen, to a
    ;; stretch of it.
    (dolist (option '("pause" "ab-loop-a" "ab-loop-b"))
      (vopa-video-mpv--command session "change-list" "watch-later-options" "remove" option))
    (vopa-video-mpv--command session "set" "resume-playback" "yes")))

(defun vopa-video-mpv--position-worth-keeping-p (session)
  "Non-nil unless SESSION's file stands at its end or in its first second.
From there, the file is best started from its beginning next time."
  (not (or (vopa-video-mpv--session-past-end session)
           (vopa-video-mpv--get session "eof-reached" 'bool)
           ;; Not read while the events taken tell no position, as from
           ;; a file's start until libmpv has loaded it: a read would
           ;; wait then.  Their value is not the one taken, as it lags
           ;; behind a seek: one back to the start, say.
           (and (numberp (vopa-video-mpv--newest-value session "time-pos"))
                (< (or (vopa-video-mpv--get session "time-pos" 'float) 1)
                   1)))))

(defun vopa-video-mpv--start-time-p (start)
  "Non-nil when START, a value of libmpv's start option, is a time in seconds."
  (and (stringp start) (string-match-p "\\`[0-9.]+\\'" start)))

(defun vopa-video-mpv--position-known-p (session)
  "Non-nil when SESSION's file has a position to save.
Not while libmpv opens it (see `vopa-video-mpv--settled-p'): it is
at its start, and reading where that is would hold Emacs until the
opening is done.  But a file that starts at a time, as one resumed
does (libmpv removed its saved position as it began to open it), or
one sent elsewhere since it started, is somewhere else: that
position is waited for rather than lost."
  (or (vopa-video-mpv--settled-p session)
      (vopa-video-mpv--session-moved session)
      (vopa-video-mpv--start-time-p (vopa-video-mpv--newest-value session "options/start"))))

(defun vopa-video-mpv--position (session)
  "Seconds into SESSION's file, or nil when it has no position yet.
While libmpv loads the file (see `vopa-video-mpv--loading-p') a read
would wait; unless a command has sent it elsewhere since it started,
the file is then at its start: its start option's time, or with none,
0.  A start of another kind (a percentage, a chapter) is read."
  (let ((start (and (vopa-video-mpv--loading-p session)
                    (not (vopa-video-mpv--session-moved session))
                    (vopa-video-mpv--newest-value session "options/start"))))
    (cond ((vopa-video-mpv--start-time-p start) (string-to-number start))
          ((equal start "none") 0.0)
          (t (vopa-video-mpv--get session "time-pos" 'float)))))

(defun vopa-video-mpv--save-position (session &optional args)
  "Save where SESSION's current file is, to resume from there.
With ARGS, a libmpv command about to run, only when it leaves the
file.  A file at its end or in its first second forgets its position
instead.  Sources that libmpv generates (av://, lavfi://), the test
pattern among them, are not saved.  When the directory for positions
cannot be made, say so and go on: the file is left, or its buffer
killed, all the same."
  (when (and vopa-video-mpv-resume
             (vopa-video-mpv--position-known-p session)
             (or (null args) (vopa-video-mpv--leaves-file-p session args)))
    (let ((path (vopa-video-mpv--get session "path" 'string)))
      (when (and path (not (vopa-video-mpv--generated-p path))
                 (vopa-video-mpv--get session "seekable" 'bool))
        (condition-case err
            ;; libmpv writes into the directory but does not make it.
            (let ((dir (vopa-video-mpv--resume-dir)))
              (unless (file-directory-p dir)
                (with-file-modes #o700 (make-directory dir t)))
              (vopa-video-mpv--command session (if (vopa-video-mpv--position-worth-keeping-p session)
                                                   "write-watch-later-config"
                                                 "delete-watch-later-config")))
          (file-error
           (message "Could not save the position of %s: %s"
                    (file-name-nondirectory path) (error-message-string err))))))))

(defun vopa-video-mpv--leaves-file-p (session args)
  "Non-nil when running the libmpv command ARGS would have SESSION leave its file."
  (pcase args
    (`("loadfile" ,_ ,(or "append" "append-play") . ,_) nil)
    (`("playlist-remove" ,index)
     (member (format "%s" index)
             (list "current" (number-to-string (or (vopa-video-mpv--current-value session "playlist-pos" 'int)
                                                   -1)))))
    (`(,(or "playlist-next" "playlist-prev" "playlist-play-index" "loadfile" "stop") . ,_) t)))

(defun vopa-video-mpv--before-command (session args)
  "Get SESSION ready for the libmpv command ARGS: save a file being left."
  (vopa-video-mpv--save-position session args))

(defun vopa-video-mpv--resumed-at (session)
  "Where SESSION's file, just loaded, resumed, or nil when it did not.
libmpv gives a file it resumes the start option of its saved position.
Not a resume: a start that the package set for a reload, one that the
player was made with (an Org link's time, the user's own option), and
for the first file any start at all, since that one was asked for."
  (pcase-let ((start (vopa-video-mpv--value session "options/start"))
              (`(,made-with . ,first) vopa-video-mpv--start-option))
    (and vopa-video-mpv-resume start
         (not (vopa-video-mpv--session-reload-start session))
         (not (member start (list "none" made-with)))
         (not (and first (not (equal made-with "none"))))
         (vopa-video-mpv--start-time-p start)
         (string-to-number start))))

(defvar-local vopa-video-mpv--started-entry nil
  "The playlist entry that this buffer's last `start-file' event named.")

(defun vopa-video-mpv--playing-entry (session)
  "The playlist entry that SESSION's player plays now, or nil.
From the observed values: the file is opening (see
`vopa-video-mpv--observed-properties')."
  (let ((pos (vopa-video-mpv--value session "playlist-playing-pos")))
    (and pos (>= pos 0)
         (cdr (assoc "id" (nth pos (vopa-video-mpv--value session "playlist")))))))

(defvar-local vopa-video-mpv--resume-pending nil
  "Non-nil from a file's `file-loaded' event until it is told or plays.
The values that tell a resume may come in a later batch of events.")

(defconst vopa-video-mpv--resume-properties
  '("options/start" "playlist-playing-pos" "playlist")
  "Observed properties that tell where the file just loaded resumed.")

(defun vopa-video-mpv--end-resume-check ()
  "End the check of the file just loaded: later files are not the first."
  (setq vopa-video-mpv--resume-pending nil)
  (when vopa-video-mpv--start-option
    (setcdr vopa-video-mpv--start-option nil)))

(defvar vopa-video-mpv--events-ahead)

(defun vopa-video-mpv--tell-resume (session)
  "Say where SESSION's file resumed, once the values show it did."
  ;; Events are handled late: the player may have gone on to another
  ;; entry, whose start option would be read, or left this one and come
  ;; back to it (a file started later in the batch).  That file tells its
  ;; own resume.
  (if (cl-find 'start-file vopa-video-mpv--events-ahead
               :key (lambda (event) (plist-get event :event)))
      (vopa-video-mpv--end-resume-check)
    (when (and vopa-video-mpv--started-entry
               (eql vopa-video-mpv--started-entry (vopa-video-mpv--playing-entry session)))
      (let ((position (vopa-video-mpv--resumed-at session)))
        (when position
          (vopa-video-mpv--end-resume-check)
          (vopa-video-mpv--say (format "Resuming at %s, where it was left"
                                       (vopa-video-mpv--format-time position))))))))

(defun vopa-video-mpv--resume-event (session event)
  "Say once where SESSION's file resumed, on the EVENT that it has loaded."
  (pcase (plist-get event :event)
    ('start-file
     (when vopa-video-mpv--resume-pending
       (vopa-video-mpv--end-resume-check))
     (setq vopa-video-mpv--started-entry (plist-get event :entry)))
    ('file-loaded
     ;; A reload's start is the package's own: nothing to tell.
     (if (vopa-video-mpv--session-reload-start session)
         (vopa-video-mpv--end-resume-check)
       (setq vopa-video-mpv--resume-pending t)
       (vopa-video-mpv--tell-resume session)))
    ('property-change
     (when (and vopa-video-mpv--resume-pending
                (member (plist-get event :name) vopa-video-mpv--resume-properties))
       (vopa-video-mpv--tell-resume session)))
    ((or 'playback-restart 'end-file)
     (when vopa-video-mpv--resume-pending
       (vopa-video-mpv--tell-resume session)
       (when vopa-video-mpv--resume-pending
         (vopa-video-mpv--end-resume-check))))))

(add-hook 'vopa-video-mpv--start-functions #'vopa-video-mpv--resume-setup)
(add-hook 'vopa-video-mpv--event-functions #'vopa-video-mpv--resume-event)
(add-hook 'vopa-video-mpv--stop-functions #'vopa-video-mpv--save-position)

;;;; Going to a time

(defun vopa-video-mpv--clock-seconds (text)
  "Seconds in TEXT, \"H:MM:SS\", \"M:SS\" or \"S\", or nil when it is none.
Only the last field may have a fraction; fields after the first are below 60."
  (let ((fields (split-string text ":")))
    (when (and (<= 1 (length fields) 3)
               (cl-every (lambda (field) (string-match-p "\\`[0-9]+\\'" field)) (butlast fields))
               (string-match-p "\\`[0-9]+\\(?:\\.[0-9]*\\)?\\'" (car (last fields)))
               (cl-every (lambda (field) (< (string-to-number field) 60)) (cdr fields)))
      (cl-reduce (lambda (total field) (+ (* 60 total) (string-to-number field)))
                 fields :initial-value 0))))

(defun vopa-video-mpv--parse-time (text)
  "The seek that TEXT asks for, as (TARGET . FLAG) for libmpv's seek command.
TEXT is a position from the start, \"1:23:45\", \"23:45\" or seconds
\"90\"; with a leading minus, counted from the end (\"-30\"); or a
percentage of the duration (\"50%\").  Return nil for anything else."
  (let ((text (string-trim text)))
    (if (string-match "\\`\\([0-9]+\\(?:\\.[0-9]*\\)?\\) *%\\'" text)
        (let ((percent (string-to-number (match-string 1 text))))
          (and (<= percent 100) (cons percent "absolute-percent")))
      (let* ((from-end (string-prefix-p "-" text))
             (seconds (vopa-video-mpv--clock-seconds (if from-end (substring text 1) text))))
        (and seconds (cons (if from-end (- seconds) seconds) "absolute"))))))

(defun vopa-video-mpv-goto (time)
  "Go to TIME in the video, a string.
\"1:23:45\", \"23:45\" or \"90\" (seconds) name a position from the
start; \"-30\" counts from the end; \"50%\" is half way."
  (interactive (progn (vopa-video-mpv--session)
                      (list (read-string "Go to time (1:23:45, 90, -30, 50%): "))))
  (let* ((seek (or (vopa-video-mpv--parse-time time)
                   (user-error "Not a time: %S (try 1:23:45, 90, -30 or 50%%)" time)))
         (session (vopa-video-mpv--session))
         (duration (vopa-video-mpv--duration session t)))
    ;; libmpv does nothing with these then, and says nothing.
    (when (and (not duration) (or (equal (cdr seek) "absolute-percent") (< (car seek) 0)))
      (user-error "The length of this video is not known: %s needs it" time))
    (vopa-video-mpv--seek-to session (car seek) (cdr seek) duration)))

(defun vopa-video-mpv--seek-to (session target flag duration)
  "Seek SESSION's video to TARGET, as libmpv's seek FLAG takes it, exactly.
FLAG is \"absolute\" or \"absolute-percent\"; DURATION is the video's
length, or nil.  A target at or past the end is noted as the end:
libmpv stops on the last frame there and, paused or sent there by
its start option, does not always call it the end."
  (with-current-buffer (vopa-video-mpv--session-buffer session)
    ;; Exact: a share of the length would land on the key frame before
    ;; it, seconds earlier in common files.
    (vopa-video-mpv--run "seek" target (concat flag "+exact")))
  (when (and duration (if (equal flag "absolute-percent") (>= target 100) (>= target duration)))
    (setf (vopa-video-mpv--session-past-end session) t)))

;;;; Chapters

(defun vopa-video-mpv--chapter-message (session)
  "Which chapter SESSION's video is in, with its title."
  (let ((count (or (vopa-video-mpv--get session "chapters" 'int) 0))
        (index (vopa-video-mpv--get session "chapter" 'int)))
    (if (not (and index (>= index 0) (< index count)))
        (format "Chapter: none of %d" count)
      (let ((title (cdr (assoc "title" (nth index (vopa-video-mpv--get session "chapter-list"))))))
        (format "Chapter %d/%d%s" (1+ index) count
                (if (and title (not (equal title ""))) (concat ": " title) ""))))))

(defvar-local vopa-video-mpv--chapter-pending nil
  "Non-nil while a chapter seek has not landed yet.")

(defun vopa-video-mpv--chapter-step (step)
  "Go STEP chapters forward (back when negative).
The chapter is named once the seek has landed: until then, libmpv
may still give the chapter that was left."
  (let ((session (vopa-video-mpv--session)))
    (when (< (or (vopa-video-mpv--get session "chapters" 'int) 0) 1)
      (user-error "This video has no chapters"))
    (setq vopa-video-mpv--chapter-pending t)
    (vopa-video-mpv--run "add" "chapter" step)))

(defun vopa-video-mpv--chapter-event (session event)
  "Name SESSION's chapter on an EVENT that ends a chapter seek."
  (when (and vopa-video-mpv--chapter-pending
             (eq (plist-get event :event) 'playback-restart))
    (setq vopa-video-mpv--chapter-pending nil)
    (vopa-video-mpv--say (vopa-video-mpv--chapter-message session))))

(add-hook 'vopa-video-mpv--event-functions #'vopa-video-mpv--chapter-event)

(defun vopa-video-mpv-chapter-next ()
  "Go to the next chapter and show its title."
  (interactive)
  (vopa-video-mpv--chapter-step 1))

(defun vopa-video-mpv-chapter-prev ()
  "Go to the start of the chapter, or the previous one, and show its title."
  (interactive)
  (vopa-video-mpv--chapter-step -1))

(provide 'vopa-video-mpv-position)
;;; vopa-video-mpv-position.el ends here
