;;; opening-test.el --- The package waits on no libmpv read while a file opens  -*- lexical-binding: t; -*-

;;; Commentary:
;; While real libmpv opens a file, its core answers a property read only
;; between its steps, which can be 100 ms apart, and Emacs would wait that
;; long.  The fake libmpv counts the reads made between a `loadfile' and the
;; playback restart that ends the opening, and plays the core's part: it
;; hands out the events and the observed properties' changes it is told
;; to.  This whole file runs the package on the fake.

;;; Code:

(require 'vopa-test-helpers)
(require 'control-helpers)

(vopa-test-load-module)
(unless (vopa-video-mpv--native-available-p (vopa-test-fake-library))
  (error "The fake libmpv does not load"))

(defvar opening-test-scratch (make-temp-file "vopa-opening-test-" t))
(add-hook 'kill-emacs-hook (lambda () (delete-directory opening-test-scratch t)))
(vopa-test-load-package opening-test-scratch)
(setq vopa-video-mpv-module-file vopa-test-module)

(defun opening-test-core (session &rest args)
  "Have the fake's core do ARGS, a fake command, for SESSION's player."
  (should (eql 0 (vopa-video-mpv--native-command
                  (vopa-video-mpv--session-player session)
                  (mapcar (lambda (arg) (format "%s" arg)) args)))))

(defun opening-test-refresh (buffer)
  "Run BUFFER's refresh, then make its header line as redisplay does.
Return the header line.  (Batch Emacs formats no `:eval' of it.)"
  (vopa-video-mpv--tick buffer)
  (with-current-buffer buffer
    (pcase header-line-format
      (`(:eval ,form) (eval form t)))))

(defconst opening-test-steps
  ;; (EVENT-ID . CHANGES): an event of libmpv's, then the values its core
  ;; fetches after it, as (NAME TYPE VALUE).
  '((6 ("path" string "/v/clip.mkv") ("playlist-count" int64 1) ("playlist-pos" int64 0))
    (8 ("duration" double 20.0) ("time-pos" double 0.0) ("vid" string "1"))
    (17 ("dwidth" int64 64) ("dheight" int64 48))
    (nil ("time-pos" double 1.5)))
  "What libmpv tells while it opens a video file.")

(ert-deftest opening-test-no-read-waits-while-a-file-opens ()
  "From `loadfile' to the playback restart, the refresh, the mode line
and the header line read no property: what they show comes from the
events of the observed properties."
  (let* ((vopa-video-mpv-progress-bar t)
         (buffer (vopa-video-mpv-play "av://fake-clip"))
         (session (buffer-local-value 'vopa-video-mpv--current buffer))
         header)
    (unwind-protect
        (progn
          (vopa-video-mpv--stop-timer session)
          (pcase-dolist (`(,event . ,changes) opening-test-steps)
            (when event
              (opening-test-core session "fake-queue-event" event))
            (pcase-dolist (`(,name ,type ,value) changes)
              (opening-test-core session "fake-change" name type value))
            ;; A batch whose values come late, after a refresh in between.
            (setq header (opening-test-refresh buffer))
            (setq header (opening-test-refresh buffer)))
          (should (eql 0 (vopa-video-mpv--native-get-property
                          (vopa-video-mpv--session-player session) "fake-reads-while-opening" 'int)))
          ;; What the events brought reached the user.
          (should (string-match-p "\\` 00:01 .* 00:20 \\'" header))
          (should (string-match-p "\\` Playing 00:0[01]/00:20 "
                                  (buffer-local-value 'vopa-video-mpv--mode-line buffer)))
          (should (equal (vopa-video-mpv--session-video session) '(64 . 48)))
          (should (equal (vopa-video-mpv--session-path session) "/v/clip.mkv"))
          (should-not (vopa-video-mpv--session-audio-only session)))
      (kill-buffer buffer))))

(ert-deftest opening-test-audio-only-is-known-from-the-track-chosen ()
  "Before libmpv has chosen, its video track reads \"auto\": only the
choice it makes after the file has loaded tells that there is no picture."
  (let* ((buffer (vopa-video-mpv-play "av://fake-sound"))
         (session (buffer-local-value 'vopa-video-mpv--current buffer)))
    (unwind-protect
        (progn
          (vopa-video-mpv--stop-timer session)
          (opening-test-core session "fake-change" "vid" "string" "auto")
          (opening-test-core session "fake-queue-event" 6)
          (opening-test-core session "fake-queue-event" 8)
          (opening-test-refresh buffer)
          (should-not (vopa-video-mpv--session-audio-only session))
          (opening-test-core session "fake-change" "vid" "string" "no")
          (opening-test-core session "fake-change" "media-title" "string" "A Song")
          (opening-test-refresh buffer)
          (should (vopa-video-mpv--session-audio-only session))
          (should (string-prefix-p "A Song\naudio only\n"
                                   (with-current-buffer buffer (buffer-string))))
          (should (eql 0 (vopa-video-mpv--native-get-property
                          (vopa-video-mpv--session-player session) "fake-reads-while-opening" 'int))))
      (kill-buffer buffer))))

;;;; Leaving a file

(defconst opening-test-leaves
  ;; (NAME . LEAVE): LEAVE, called in a video buffer, leaves its file.
  `(("kill" . ,(lambda () (kill-buffer)))
    ("another entry" . ,(lambda () (vopa-video-mpv--run "playlist-play-index" "1")))
    ("its removal" . ,(lambda () (vopa-video-mpv--run "playlist-remove" "0"))))
  "Ways of leaving the file that a video buffer plays.")

(defconst opening-test-leavings
  ;; (STATE SAVED): the file left is in STATE, and its position is SAVED.
  ;; `opening': started and loaded, no playback yet; `resumed': the same,
  ;; libmpv's start option a time, as for a file it resumes; `sought':
  ;; the same, sent elsewhere by a seek; `played': its playback began,
  ;; though no refresh has handled that yet.
  '((opening nil) (resumed t) (sought t) (played t))
  "States of a file left, and whether its position is saved.")

(defun opening-test-leave (state leave)
  "Leave a file in STATE by LEAVE; return (READS . SAVED).
READS counts the reads made while the file opened, up to the player's
end; SAVED is non-nil when the package asked libmpv to save the position."
  (let* ((buffer (vopa-video-mpv-play '("fake://a.mkv" "fake://b.mkv")))
         (session (buffer-local-value 'vopa-video-mpv--current buffer))
         (player (vopa-video-mpv--session-player session))
         (reads nil) (saved nil))
    (cl-flet ((note-reads (&rest _)
                (unless reads
                  (setq reads (vopa-video-mpv--native-get-property player "fake-reads-while-opening" 'int))))
              (note-save (_player args)
                (when (equal args '("write-watch-later-config"))
                  (setq saved t))))
      (advice-add 'vopa-video-mpv--destroy :before #'note-reads '((name . opening-test-reads)))
      (advice-add 'vopa-video-mpv--native-command :before #'note-save '((name . opening-test-save)))
      (unwind-protect
          (progn
            (vopa-video-mpv--stop-timer session)
            (pcase-dolist (`(,name ,type ,value)
                           `(("path" string "fake://a.mkv") ("seekable" flag 1) ("playlist-pos" int64 0)
                             ,@(and (eq state 'resumed) '(("options/start" string "12.000000")))))
              (opening-test-core session "fake-change" name type value))
            (opening-test-core session "fake-queue-event" 6)
            (opening-test-core session "fake-queue-event" 8)
            (opening-test-refresh buffer)
            (when (eq state 'sought)
              (vopa-video-mpv--command session "seek" 5 "absolute"))
            (when (eq state 'played)
              (opening-test-core session "fake-queue-event" 21))
            (with-current-buffer buffer (funcall leave)))
        (when (buffer-live-p buffer) (kill-buffer buffer))
        (advice-remove 'vopa-video-mpv--destroy 'opening-test-reads)
        (advice-remove 'vopa-video-mpv--native-command 'opening-test-save)))
    (cons reads saved)))

(ert-deftest opening-test-leaving-a-file-while-it-opens ()
  "A file left while it opens is at its start: nothing is read or saved.
One that libmpv resumed is not (libmpv forgot its position as it began
to open it), nor one sent elsewhere by a seek: those are saved, waiting.
One whose playback began is saved, though no refresh has handled its
events yet."
  (let ((vopa-video-mpv-resume t)
        (vopa-video-mpv-resume-directory (expand-file-name "positions" opening-test-scratch)))
    (pcase-dolist (`(,state ,saved) opening-test-leavings)
      (pcase-dolist (`(,name . ,leave) opening-test-leaves)
        (ert-info ((format "%s file, left by %s" state name))
          (pcase-let ((`(,reads . ,was-saved) (opening-test-leave state leave)))
            (should (eq was-saved saved))
            (unless (memq state '(resumed sought))
              (should (eql reads 0)))))))))

(ert-deftest opening-test-the-file-playing-is-known-without-a-read ()
  "Asked to play the file that a video buffer opens, the package finds
that buffer without reading libmpv's path: from the events, taken then."
  (let* ((buffer (vopa-video-mpv-play '("fake://a.mkv" "fake://b.mkv")))
         (session (buffer-local-value 'vopa-video-mpv--current buffer)))
    (unwind-protect
        (progn
          (vopa-video-mpv--stop-timer session)
          (should (eq (vopa-video-mpv--session-playing "fake://a.mkv") session))
          (opening-test-core session "fake-change" "path" "string" "fake://b.mkv")
          (opening-test-core session "fake-queue-event" 6)
          (should (eq (vopa-video-mpv--session-playing "fake://b.mkv") session))
          (should-not (vopa-video-mpv--session-playing "fake://a.mkv"))
          (should (eql 0 (vopa-video-mpv--native-get-property
                          (vopa-video-mpv--session-player session) "fake-reads-while-opening" 'int))))
      (kill-buffer buffer))))

;; A render of the ring before libmpv has a frame is black, and that file
;; would be shown before the picture.
(ert-deftest opening-test-ring-renders-nothing-before-the-first-frame ()
  "The video's size, known before libmpv's first frame, forces no render:
the first frame is drawn at the window's size, which the ring started
at, and once it is shown the ring takes the picture's size."
  (let* ((vopa-video-mpv-display-method 'ring)
         (buffer (vopa-video-mpv-play "av://fake-clip"))
         (session (buffer-local-value 'vopa-video-mpv--current buffer))
         (player (vopa-video-mpv--session-player session))
         (rendered (lambda () (vopa-video-mpv--native-get-property player "fake-render-count" 'int)))
         (last-size (lambda ()
                      (let ((words (split-string (or (vopa-video-mpv--native-get-property
                                                      player "fake-last-render" 'string)
                                                     ""))))
                        (and words (cons (string-to-number (nth 0 words))
                                         (string-to-number (nth 1 words)))))))
         (box (vopa-video-mpv--session-box session))
         (shown nil)
         ;; Whatever takes the ring's files: timers run while the test waits.
         (record (lambda (_session _image &optional size) (push size shown))))
    (unwind-protect
        (progn
          (vopa-video-mpv--stop-timer session)
          (pcase-dolist (`(,event . ,changes) (butlast opening-test-steps))
            (opening-test-core session "fake-queue-event" event)
            (pcase-dolist (`(,name ,type ,value) changes)
              (opening-test-core session "fake-change" name type value))
            (opening-test-refresh buffer))
          (should (equal (vopa-video-mpv--session-video session) '(64 . 48)))
          (should-not (equal (vopa-video-mpv--session-size session) box))
          ;; Time for the worker to render, had it been asked to.
          (sleep-for 0.1)
          (should (eql 0 (funcall rendered)))
          (opening-test-core session "fake-announce" 1 0)
          (advice-add 'vopa-video-mpv--show-image :before record '((name . opening-test)))
          ;; The picture alone: the refresh would also draw a still
          ;; picture half a second after the video's size came.
          (should (vopa-test-wait (lambda ()
                                    (vopa-video-mpv--update-picture session)
                                    (equal (funcall last-size)
                                           (vopa-video-mpv--session-size session)))))
          (should (equal (car (last shown)) box)))
      (advice-remove 'vopa-video-mpv--show-image 'opening-test)
      (kill-buffer buffer))))

;; Found by the refresh that follows it: every 10 ms, the first file
;; waited 3-8 ms to be taken.
(ert-deftest opening-test-refreshes-come-sooner-while-the-picture-is-due ()
  "From the file's start, for a second, the refresh looks four times as
often; a file that gives no picture in that second is looked after as
before."
  (let* ((vopa-video-mpv-refresh-interval 1.0)
         (buffer (vopa-video-mpv-play "av://fake-clip"))
         (session (buffer-local-value 'vopa-video-mpv--current buffer))
         (next (lambda ()
                 (vopa-video-mpv--tick buffer)
                 (prog1 (- (timer-until (vopa-video-mpv--session-timer session) nil))
                   (vopa-video-mpv--stop-timer session)))))
    (unwind-protect
        (progn
          (vopa-video-mpv--stop-timer session)
          (should (> (funcall next) 0.5))
          (opening-test-core session "fake-queue-event" 6)
          (opening-test-core session "fake-change" "path" "string" "/v/clip.mkv")
          (should (< (funcall next) 0.5))
          (should (< (funcall next) 0.5))
          (sleep-for 1.05)
          (should (> (funcall next) 0.5)))
      (kill-buffer buffer))))

;;;; What a user does while a file loads

(require 'ol)

(defconst opening-test-doings
  ;; (NAME CHANGES DO EXPECTED): with CHANGES (NAME TYPE VALUE) made
  ;; before the file loads, DO, called in the video buffer, gives
  ;; EXPECTED: its value, or the text of the `user-error' it signals,
  ;; then the libmpv commands it ran, (sent . ARGS) for one sent without
  ;; waiting for libmpv's core, which opens the file.
  `(("next" () ,#'vopa-video-mpv-playlist-next (nil (sent "playlist-next")))
    ("next at the last" (("playlist-pos" int64 1)) ,#'vopa-video-mpv-playlist-next ("Last entry"))
    ("next at the last, looping" (("playlist-pos" int64 1) ("loop-playlist" string "inf"))
     ,#'vopa-video-mpv-playlist-next (nil (sent "playlist-next")))
    ("previous at the first" () ,#'vopa-video-mpv-playlist-prev ("First entry"))
    ;; The playlist changed since the file started, as when a playlist's
    ;; entries are appended while its first plays: only a read, which
    ;; waits, would tell where it stands; libmpv's reply says an end.
    ("next, edited" (("playlist-pos" int64 1))
     ,(lambda () (opening-test-append) (vopa-video-mpv-playlist-next))
     (nil ("loadfile" "fake://c.mkv" "append") (sent "playlist-next")))
    ("previous, edited" ()
     ,(lambda () (opening-test-append) (vopa-video-mpv-playlist-prev))
     (nil ("loadfile" "fake://c.mkv" "append") (sent "playlist-prev")))
    ("reload" () ,#'vopa-video-mpv-reload
     (nil (sent "set" "start" "0.000") (sent "playlist-play-index" "current")))
    ("reload, resumed" (("options/start" string "12.000000")) ,#'vopa-video-mpv-reload
     (nil (sent "set" "start" "12.000") (sent "playlist-play-index" "current")))
    ("link" () ,(lambda () (car (vopa-video-mpv-org--link-parts vopa-video-mpv--current)))
     ("vopa-video:fake://a.mkv::00:00"))
    ("link, resumed" (("options/start" string "12.000000"))
     ,(lambda () (car (vopa-video-mpv-org--link-parts vopa-video-mpv--current)))
     ("vopa-video:fake://a.mkv::00:12"))
    ("link followed, awaiting playback" ()
     ,(lambda ()
        (let (told)
          (vopa-video-mpv-org--when-playing (current-buffer) (lambda (_session position) (setq told position)) 1)
          (sleep-for 0.1)
          told))
     (nil))
    ("playlist shown" ()
     ,(lambda () (vopa-video-mpv-playlist) (buffer-name))
     ("*playlist: fake://a.mkv*"))
    ;; The playlist buffer shows what the events told; they tell of the
    ;; change later.
    ("entry removed in the playlist" ()
     ,(lambda () (opening-test-in-playlist (lambda () (forward-line 1) (vopa-video-mpv-playlist-remove))))
     (nil (sent "playlist-remove" "1")))
    ("entry appended in the playlist" ()
     ,(lambda () (opening-test-in-playlist (lambda () (vopa-video-mpv-playlist-append '("fake://c.mkv")))))
     (nil (sent "loadfile" "fake://c.mkv" "append-play"))))
  "What a user may do while a file loads, and what comes of it.")

(defun opening-test-loading (&optional changes)
  "A video buffer of two entries whose first file has loaded, after CHANGES.
Its refresh is left to the caller."
  (let* ((buffer (vopa-video-mpv-play '("fake://a.mkv" "fake://b.mkv")))
         (session (buffer-local-value 'vopa-video-mpv--current buffer)))
    (vopa-video-mpv--stop-timer session)
    (pcase-dolist (`(,name ,type ,value)
                   `(("path" string "fake://a.mkv") ("playlist-count" int64 2)
                     ("playlist-pos" int64 0) ("options/start" string "none") ,@changes))
      (opening-test-core session "fake-change" name type value))
    (opening-test-core session "fake-queue-event" 6)
    (opening-test-core session "fake-queue-event" 8)
    (opening-test-refresh buffer)
    buffer))

(defun opening-test-in-playlist (do)
  "Do DO in the playlist buffer of the current video buffer, at its top.
The playlist is as the events would tell it: the fake tells no node."
  (let ((entries '((("filename" . "fake://a.mkv") ("current" . t)) (("filename" . "fake://b.mkv")))))
    (puthash "playlist" entries (vopa-video-mpv--session-values vopa-video-mpv--current))
    (puthash "playlist" entries (vopa-video-mpv--session-newest vopa-video-mpv--current)))
  (let ((list (progn (vopa-video-mpv-playlist) (current-buffer))))
    (unwind-protect
        (with-current-buffer list
          (goto-char (point-min))
          (funcall do)
          nil)
      (kill-buffer list))))

(defun opening-test-append ()
  "Append an entry to the current video buffer's playlist."
  (should-not (vopa-video-mpv--command vopa-video-mpv--current "loadfile" "fake://c.mkv" "append")))

(defun opening-test-while-loading (changes do)
  "Do DO in a video buffer whose file is loading, after CHANGES.
Return (READS VALUE . COMMANDS): the reads made while the file
opened, DO's value or its `user-error' text, and the commands it ran."
  (let* ((buffer (opening-test-loading changes))
         (session (buffer-local-value 'vopa-video-mpv--current buffer))
         (commands nil) value)
    (cl-flet ((note (_player args) (push args commands))
              (note-sent (_player _id args) (push (cons 'sent args) commands)))
      (unwind-protect
          (progn
            (advice-add 'vopa-video-mpv--native-command :before #'note '((name . opening-test-note)))
            (advice-add 'vopa-video-mpv--native-command-async :before #'note-sent
                        '((name . opening-test-note)))
            (setq value (condition-case err
                            (with-current-buffer buffer (funcall do))
                          (user-error (cadr err))))
            (advice-remove 'vopa-video-mpv--native-command 'opening-test-note)
            (advice-remove 'vopa-video-mpv--native-command-async 'opening-test-note)
            `(,(vopa-video-mpv--native-get-property
                (vopa-video-mpv--session-player session) "fake-reads-while-opening" 'int)
              ,value ,@(reverse commands)))
        (advice-remove 'vopa-video-mpv--native-command 'opening-test-note)
        (advice-remove 'vopa-video-mpv--native-command-async 'opening-test-note)
        (kill-buffer buffer)))))

(ert-deftest opening-test-what-a-user-does-while-a-file-loads ()
  "Going on in the playlist, reloading and linking to the position
read nothing while the file loads: the events have told where it is
in the playlist, and a file loading is at its start.  Going on and
reloading wait for no command either."
  (pcase-dolist (`(,name ,changes ,do ,expected) opening-test-doings)
    (ert-info (name)
      (should (equal (opening-test-while-loading changes do) (cons 0 expected))))))

(ert-deftest opening-test-reloaded-file-loads-waiting-for-no-command ()
  "Once the file that `g' loads again has loaded, the refresh puts the
start option back without waiting for libmpv's core, which goes on
opening the file: nothing of its own is read or waited for."
  (let* ((buffer (opening-test-loading))
         (session (buffer-local-value 'vopa-video-mpv--current buffer))
         (commands nil))
    (cl-flet ((note (_player args)
                (unless (string-prefix-p "fake-" (car args))
                  (push args commands)))
              (note-sent (_player _id args) (push (cons 'sent args) commands)))
      (unwind-protect
          (progn
            (with-current-buffer buffer (vopa-video-mpv-reload))
            (opening-test-core session "fake-queue-event" 6)
            (opening-test-core session "fake-queue-event" 8)
            (advice-add 'vopa-video-mpv--native-command :before #'note '((name . opening-test-note)))
            (advice-add 'vopa-video-mpv--native-command-async :before #'note-sent
                        '((name . opening-test-note)))
            (opening-test-refresh buffer)
            (should (equal (reverse commands) '((sent "set" "start" "none"))))
            (should (eql 0 (vopa-video-mpv--native-get-property
                            (vopa-video-mpv--session-player session) "fake-reads-while-opening" 'int))))
        (advice-remove 'vopa-video-mpv--native-command 'opening-test-note)
        (advice-remove 'vopa-video-mpv--native-command-async 'opening-test-note)
        (kill-buffer buffer)))))

(ert-deftest opening-test-hidden-while-it-opens ()
  "A video hidden while its file opens reads nothing to learn whether
it plays sound; it looks again until libmpv has told, then stops
decoding its picture."
  (let* ((buffer (opening-test-loading))
         (session (buffer-local-value 'vopa-video-mpv--current buffer))
         (player (vopa-video-mpv--session-player session)))
    (unwind-protect
        (progn
          (switch-to-buffer (get-buffer-create "opening-test-other"))
          (vopa-video-mpv--tick buffer)
          (should (equal (list (vopa-video-mpv--native-get-property player "fake-reads-while-opening" 'int)
                               (vopa-video-mpv--session-hidden session)
                               (and (vopa-video-mpv--session-timer session) t))
                         '(0 nil t)))
          (opening-test-core session "fake-change" "current-ao" "string" "pulse")
          (opening-test-core session "fake-queue-event" 21)
          (vopa-video-mpv--tick buffer)
          (should (equal (list (vopa-video-mpv--session-hidden session)
                               (vopa-video-mpv--native-get-property player "fake-last-command" 'string)
                               (vopa-video-mpv--session-timer session))
                         '((t nil nil) "set vid no" nil))))
      (kill-buffer "opening-test-other")
      (kill-buffer buffer))))

(ert-deftest opening-test-a-key-while-the-last-one-leaves-reads-nothing ()
  "A second `>' or `<', pressed before the file the first one went to
has loaded, reads nothing: libmpv's core closes one file and opens
the next, and answers a read only between its steps.  What the
second one sends is the user's command; libmpv says where it ends."
  (pcase-dolist (`(,second . ,sent) `((,#'vopa-video-mpv-playlist-next . "playlist-next")
                                       (,#'vopa-video-mpv-playlist-prev . "playlist-prev")))
    (ert-info (sent)
      (let* ((buffer (opening-test-loading))
             (session (buffer-local-value 'vopa-video-mpv--current buffer))
             (reads 0) (commands nil))
        (cl-flet ((read (&rest _) (cl-incf reads))
                  (note-sent (_player _id args) (push args commands)))
          (unwind-protect
              (progn
                (opening-test-core session "fake-queue-event" 21)
                (opening-test-refresh buffer)
                (should (vopa-video-mpv--settled-p session))
                (with-current-buffer buffer (vopa-video-mpv-playlist-next))
                (advice-add 'vopa-video-mpv--native-get-property :before #'read '((name . opening-test-note)))
                (advice-add 'vopa-video-mpv--native-command-async :before #'note-sent
                            '((name . opening-test-note)))
                (with-current-buffer buffer (funcall second))
                (should (eql reads 0))
                (should (equal commands (list (list sent)))))
            (advice-remove 'vopa-video-mpv--native-get-property 'opening-test-note)
            (advice-remove 'vopa-video-mpv--native-command-async 'opening-test-note)
            (kill-buffer buffer)))))))

(ert-deftest opening-test-emms-watch-reads-nothing-while-a-file-loads ()
  "EMMS's watch of its video, whether it ended or was paused, reads
nothing while the file loads: the events tell."
  (add-to-list 'load-path "/usr/share/emacs/site-lisp/emms/")
  (require 'vopa-video-mpv-emms)
  (let* ((buffer (opening-test-loading '(("pause" flag 1))))
         (session (buffer-local-value 'vopa-video-mpv--current buffer))
         (emms-player-paused-p nil))
    (unwind-protect
        (let ((vopa-video-mpv-emms--session session))
          (vopa-video-mpv-emms--watch)
          (should (eql 0 (vopa-video-mpv--native-get-property
                          (vopa-video-mpv--session-player session) "fake-reads-while-opening" 'int)))
          (should emms-player-paused-p))
      (kill-buffer buffer))))

;;;; The replies of the commands sent without waiting

(defun opening-test-last-message ()
  "The last line of *Messages*."
  (with-current-buffer (messages-buffer)
    (save-excursion
      (goto-char (point-max))
      (buffer-substring (line-beginning-position 0) (line-end-position 0)))))

(ert-deftest opening-test-a-failing-reply-is-said-when-it-comes ()
  "A failure that the reply to `>' brings is said by the refresh that
takes the reply, however late it comes, once: libmpv's refusal to go
past the end is the last entry.  A video killed before its reply
leaves nothing behind."
  (let* ((buffer (opening-test-loading))
         (session (buffer-local-value 'vopa-video-mpv--current buffer))
         (failure "Last entry"))
    (unwind-protect
        (progn
          (opening-test-core session "fake-hold-replies" 1)
          (opening-test-core session "fake-reply-error" -12)
          (with-current-buffer buffer (vopa-video-mpv-playlist-next))
          (message "pressed")
          (opening-test-refresh buffer)
          (should (equal (opening-test-last-message) "pressed"))
          (opening-test-core session "fake-hold-replies" 0)
          (opening-test-refresh buffer)
          (should (equal (opening-test-last-message) failure))
          (message "again")
          (opening-test-refresh buffer)
          (should (equal (opening-test-last-message) "again"))
          (should-not (vopa-video-mpv--session-replies session))
          ;; Killed with its reply held back in libmpv.
          (opening-test-core session "fake-hold-replies" 1)
          (with-current-buffer buffer (vopa-video-mpv-reload))
          (should (= (length (vopa-video-mpv--session-replies session)) 2)))
      (kill-buffer buffer))
    (let ((helper (vopa-test-create)))
      (unwind-protect
          (progn
            (should (control-helpers-clean-p helper))
            (should (eql (control-helpers-fake-int helper "fake-live-instances") 1)))
        (vopa-video-mpv--native-destroy helper)))))

;;; opening-test.el ends here
