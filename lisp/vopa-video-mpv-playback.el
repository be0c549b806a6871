;;; vopa-video-mpv-playback.el --- Video buffers' sessions, refresh timer and player events  -*- lexical-binding: t; -*-

;; Copyright (C) 2026 The vopa-video-mpv developers
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; A session per video buffer: starting and stopping it, the timer that
;; shows new frames and reads the player's events, and the playback
;; status that the mode line shows.

;;; Code:

(require 'vopa-video-mpv)

;;;; Sessions

(defvar-local vopa-video-mpv--current nil
  "The session of this video buffer.")

(defvar vopa-video-mpv--start-functions nil
  "Functions called with a new session, in its buffer, before it loads a file.")

(defvar vopa-video-mpv--event-functions nil
  "Functions called with a session and each event of its player, in its buffer.")

(defvar vopa-video-mpv--events-ahead nil
  "While a batch of events is handled, the events after the one at hand.
The observed values are the batch's newest: past a later `start-file'
they are another file's.")

(defvar vopa-video-mpv--stop-functions nil
  "Functions called with a session, in its buffer, before its player goes.")

(defvar vopa-video-mpv--sessions nil
  "Every live session.")

(defvar-local vopa-video-mpv--mode-line ""
  "Playback status shown in this video buffer's mode line.")
(put 'vopa-video-mpv--mode-line 'risky-local-variable t)

(defun vopa-video-mpv--session ()
  "The current buffer's session; signal a `user-error' when there is none."
  (or vopa-video-mpv--current
      (user-error "Not in a video buffer")))

(defun vopa-video-mpv--url-p (source)
  "Non-nil when SOURCE is a URL rather than a file name.
libmpv's own sources (av://, lavfi://, ...) are URLs too; a file
name with a colon in it, such as \"S01E01:Pilot.mkv\", is not."
  (string-match-p "\\`[[:alpha:]][[:alnum:]+.-]*://" source))

(defun vopa-video-mpv--generated-p (path)
  "Non-nil when PATH is a source of libmpv's own making (av://, lavfi://)."
  (and path (string-match-p "\\`\\(?:av\\|lavfi\\)://" path)))

(defun vopa-video-mpv--duration (session &optional read)
  "Seconds that SESSION's current entry lasts, or nil when that is not known.
libmpv gives how far it has read into a source that it generates,
the test pattern among them, as its duration, always just ahead of
the position: such a source has none.  With READ, ask libmpv;
else take the value its events last brought."
  (unless (vopa-video-mpv--generated-p (or (vopa-video-mpv--session-path session)
                                           (vopa-video-mpv--session-source session)))
    (if read
        (vopa-video-mpv--get session "duration" 'float)
      (vopa-video-mpv--value session "duration"))))

(defun vopa-video-mpv--source-name (source)
  "Short name of SOURCE for a buffer name."
  (cond ((equal source vopa-video-mpv-test-pattern) "test pattern")
        ((vopa-video-mpv--url-p source) source)
        (t (file-name-nondirectory source))))

(defun vopa-video-mpv--buffer-name (source)
  "Name of a video buffer playing SOURCE."
  (format "*video: %s*" (vopa-video-mpv--source-name source)))

(defvar-local vopa-video-mpv--given-name nil
  "The name the package last gave this buffer.
A buffer whose name is another was renamed by the user, and keeps it.")

(defun vopa-video-mpv--rename-buffer (buffer name)
  "Name BUFFER NAME, or NAME<2> and so on, unless the user renamed it.
A buffer with that name already, uniquified or not, keeps its name."
  (with-current-buffer buffer
    (when (and (equal (buffer-name) vopa-video-mpv--given-name)
               (not (equal (replace-regexp-in-string "<[0-9]+>\\'" "" (buffer-name)) name)))
      (rename-buffer name t)
      (setq vopa-video-mpv--given-name (buffer-name)))))

(defun vopa-video-mpv--normalize-sources (source)
  "SOURCE as a list of libmpv paths: files expanded, URLs as they are."
  (mapcar (lambda (item)
            (if (vopa-video-mpv--url-p item)
                item
              (when (equal item "")
                (user-error "No file or URL to play"))
              (let ((file (expand-file-name item)))
                (when (file-remote-p file)
                  (user-error "Only local files can be played; give libmpv a URL for %s" file))
                (unless (file-exists-p file)
                  (user-error "No such file: %s" file))
                file)))
          (vopa-video-mpv--expand-directories (if (listp source) source (list source)))))

(defun vopa-video-mpv--follow-directory (source)
  "Make SOURCE's directory the current buffer's, when SOURCE is a local file.
As in a buffer visiting a file, file prompts and screenshots then
start beside the video.  A URL leaves the directory as it is."
  (when (and source (not (vopa-video-mpv--url-p source)) (file-name-absolute-p source))
    (let ((dir (file-name-directory source)))
      (when (file-directory-p dir)
        (setq default-directory dir)))))

(defun vopa-video-mpv--start (source)
  "Play SOURCE, a file name, URL or list of them, in a new video buffer.
Return the buffer."
  (let* ((sources (vopa-video-mpv--normalize-sources source))
         (method (vopa-video-mpv--choose-method (selected-frame)))
         (buffer (generate-new-buffer (vopa-video-mpv--buffer-name (car sources))))
         (started nil))
    ;; The player is made only once the buffer whose killing stops it is
    ;; ready, and any failure on the way kills the buffer.
    (unwind-protect
        (with-current-buffer buffer
          (vopa-video-mpv-mode)
          (setq vopa-video-mpv--given-name (buffer-name))
          (vopa-video-mpv--follow-directory (car sources))
          (let* ((player (or (vopa-video-mpv--make-player method)
                             (progn
                               (message "vopa-video-mpv: %s"
                                        "The GPU overlay could not be made; showing frames from the background ring")
                               (setq method (vopa-video-mpv--fallback-method))
                               (vopa-video-mpv--make-player method))))
                 (session (vopa-video-mpv--session-make
                           :player player :method method :source (car sources) :buffer buffer)))
            (setq vopa-video-mpv--current session)
            (push session vopa-video-mpv--sessions)
            (vopa-video-mpv--observe session)
            (vopa-video-mpv--show-message session "Starting...")
            (with-demoted-errors "vopa-video-mpv: %S"
              (run-hook-with-args 'vopa-video-mpv--start-functions session))
            (when (eq method 'ring)
              (setf (vopa-video-mpv--session-directory session)
                    (vopa-video-mpv--make-ring-directory))
              ;; libmpv stalls after `loadfile' until someone takes its
              ;; frames: the ring starts now and fits the video once its
              ;; size is known.  It starts at the size of the window that
              ;; shows the buffer, header line included, so that its
              ;; first file (libmpv letterboxes the video into it) fits
              ;; there and is shown.
              (pop-to-buffer-same-window buffer)
              (let ((box (vopa-video-mpv--window-box
                          session (or (get-buffer-window buffer) (selected-window)))))
                (setf (vopa-video-mpv--session-box session) box)
                (vopa-video-mpv--ring-size session (car box) (cdr box))))
            (cl-loop for item in sources
                     for mode = "replace" then "append"
                     for failure = (vopa-video-mpv--command session "loadfile" item mode)
                     if failure do (vopa-video-mpv--show-error session failure)
                     else count t into appended
                     finally (setf (vopa-video-mpv--session-appended session) appended)))
          (setq started t))
      (unless started (kill-buffer buffer)))
    (pop-to-buffer-same-window buffer)
    (vopa-video-mpv--window-changed (get-buffer-window buffer))
    buffer))

(defun vopa-video-mpv--libmpv-source (name)
  "NAME, a file name or URL, as libmpv is given it.
Files are expanded, URLs left as they are."
  (if (vopa-video-mpv--url-p name) name (expand-file-name name)))

(defun vopa-video-mpv--current-source (session)
  "What SESSION's player plays now: the playlist entry, else its first source.
The path comes from the events, taken now: a file may be opening."
  (vopa-video-mpv--take-events session)
  (or (vopa-video-mpv--newest-value session "path")
      (vopa-video-mpv--session-source session)))

(defun vopa-video-mpv--session-playing (source)
  "A live session whose current entry is SOURCE, or nil."
  (cl-find-if (lambda (session)
                (and (buffer-live-p (vopa-video-mpv--session-buffer session))
                     (equal (vopa-video-mpv--current-source session) source)))
              vopa-video-mpv--sessions))

;;;###autoload (autoload 'vopa-video-mpv-play "vopa-video-mpv" "Play SOURCE, a file name or URL, in a video buffer of its own." t)
(defun vopa-video-mpv-play (&optional source)
  "Play SOURCE, a file name or URL, in a video buffer of its own.
SOURCE may also be a list of them, played as a playlist.  When
SOURCE is nil, play `vopa-video-mpv-test-pattern'.  Interactively,
ask for a file, or for a URL with a prefix argument; a file or URL
that a video buffer plays already is shown there, not played twice
over.  Return the new buffer (or that one), or nil when the module
is being built first (the video then starts when the build has
succeeded)."
  (interactive (list (if current-prefix-arg
                         (read-string "Play URL: ")
                       (vopa-video-mpv--read-file "Play video file or directory"))))
  (let ((playing (and (called-interactively-p 'any) (stringp source)
                      (vopa-video-mpv--session-playing (vopa-video-mpv--libmpv-source source)))))
    (if playing
        (let ((buffer (vopa-video-mpv--session-buffer playing)))
          (pop-to-buffer-same-window buffer)
          (message "%s plays it already" (buffer-name buffer))
          buffer)
      (vopa-video-mpv--call-with-module
       (lambda () (vopa-video-mpv--start (or source vopa-video-mpv-test-pattern)))))))

;;;###autoload (autoload 'vopa-video-mpv-play-test-pattern "vopa-video-mpv" "Play `vopa-video-mpv-test-pattern', which needs no media file." t)
(defun vopa-video-mpv-play-test-pattern ()
  "Play `vopa-video-mpv-test-pattern', which needs no media file."
  (interactive)
  (vopa-video-mpv-play vopa-video-mpv-test-pattern))

(defconst vopa-video-mpv--ring-prefix "vopa-video-mpv-"
  "Start of the names of ring directories; the Emacs process id follows.")

(defun vopa-video-mpv--private-directory-p (dir)
  "Non-nil when DIR is a directory of this user that no one else may enter.
A symbolic link is not one, whatever it points to."
  (let ((attributes (file-attributes dir 'integer)))
    (and (eq (file-attribute-type attributes) t)
         (eql (file-attribute-user-id attributes) (user-uid))
         (zerop (logand (file-modes dir 'nofollow) #o077)))))

(defun vopa-video-mpv--ring-parent ()
  "Directory in which ring directories are made.
The ring writes megabytes a second: they go to memory, not to a
disk, where a private place in memory exists.  That is the user's
runtime directory ($XDG_RUNTIME_DIR), else a directory of this
user's in /dev/shm (mode 0700, made when missing), else the
variable `temporary-file-directory'."
  (let ((runtime (getenv "XDG_RUNTIME_DIR"))
        (shm (format "/dev/shm/%s%d" vopa-video-mpv--ring-prefix (user-uid))))
    (cond ((and runtime (file-name-absolute-p runtime)
                (vopa-video-mpv--private-directory-p runtime))
           (file-name-as-directory runtime))
          ((and (file-directory-p "/dev/shm")
                (progn (unless (file-attributes shm)
                         (ignore-errors (with-file-modes #o700 (make-directory shm))))
                       (vopa-video-mpv--private-directory-p shm)))
           (file-name-as-directory shm))
          (t temporary-file-directory))))

(defun vopa-video-mpv--make-ring-directory ()
  "Make a private directory (mode 0700) for a ring of frame files.
It goes in `vopa-video-mpv--ring-parent'.  First remove the ring
directories there that Emacs processes which are gone left behind
\(killed before they could clean up)."
  (let ((temporary-file-directory (vopa-video-mpv--ring-parent)))
    (vopa-video-mpv--remove-stale-rings)
    (make-temp-file (format "%s%d-" vopa-video-mpv--ring-prefix (emacs-pid)) t)))

(defun vopa-video-mpv--remove-stale-rings ()
  "Remove this user's ring directories whose Emacs process is gone.
Only the ring's own files go, then the directory if that left it
empty: a directory that merely has a ring's name keeps anything else."
  (dolist (dir (directory-files temporary-file-directory t
                                (concat "\\`" (regexp-quote vopa-video-mpv--ring-prefix)
                                        "[0-9]+-")))
    (let ((pid (string-to-number (substring (file-name-nondirectory dir)
                                            (length vopa-video-mpv--ring-prefix))))
          (attributes (file-attributes dir 'integer)))
      (when (and (eq (file-attribute-type attributes) t)
                 (eql (file-attribute-user-id attributes) (user-uid))
                 (not (process-attributes pid)))
        (ignore-errors
          (dolist (file (directory-files dir t "\\`frame-[0-9]+\\.tif\\'"))
            (delete-file file))
          (delete-directory dir))))))

(defun vopa-video-mpv--cleanup (&optional exiting)
  "Stop the current buffer's video: timer, player and ring files.
EXITING non-nil means Emacs is on its way out, taking its image cache
along: there is no image to flush then."
  (let ((session vopa-video-mpv--current))
    (when session
      (setq vopa-video-mpv--current nil)
      (setq vopa-video-mpv--sessions (delq session vopa-video-mpv--sessions))
      (vopa-video-mpv--stop-timer session)
      (with-demoted-errors "vopa-video-mpv: %S"
        (run-hook-with-args 'vopa-video-mpv--stop-functions session))
      ;; The player goes first: tearing it down stops the thread that writes
      ;; into the ring directory and removes the ring's files.
      (vopa-video-mpv--destroy session)
      (let ((dir (vopa-video-mpv--session-directory session)))
        (when (and dir (file-directory-p dir))
          (delete-directory dir t)))
      (unless exiting
        (vopa-video-mpv--forget-image session)))))

(defun vopa-video-mpv--kill-all ()
  "Stop every video before Emacs exits, so no ring directory stays behind."
  (dolist (session (copy-sequence vopa-video-mpv--sessions))
    (let ((buffer (vopa-video-mpv--session-buffer session)))
      (when (buffer-live-p buffer)
        (with-current-buffer buffer (vopa-video-mpv--cleanup t)))))
  (setq vopa-video-mpv--sessions nil))

(add-hook 'kill-emacs-hook #'vopa-video-mpv--kill-all)

;;;; Timer

(defun vopa-video-mpv--ensure-timer (session)
  "Start SESSION's refresh timer if it is not running."
  (unless (vopa-video-mpv--session-timer session)
    (vopa-video-mpv--schedule session 0)))

(defun vopa-video-mpv--schedule (session delay)
  "Run SESSION's next refresh in DELAY seconds.
Each refresh arms the next one when it is done, rather than a
repeating timer, so a slow refresh never crowds out input.
A timer already armed is replaced: `redisplay' in a refresh runs the
window change functions, which may arm one, and two chains of
refreshes would leave Emacs no idle moment to read a key in."
  (vopa-video-mpv--stop-timer session)
  (setf (vopa-video-mpv--session-timer session)
        (run-with-timer delay nil #'vopa-video-mpv--tick (vopa-video-mpv--session-buffer session))))

(defun vopa-video-mpv--stop-timer (session)
  "Stop SESSION's refresh timer."
  (let ((timer (vopa-video-mpv--session-timer session)))
    (when timer
      (cancel-timer timer)
      (setf (vopa-video-mpv--session-timer session) nil))))

(defun vopa-video-mpv--tick (buffer)
  "Show BUFFER's new frame, handle its player's events, update its status.
Refreshing stops when BUFFER is not shown in any window."
  (when (buffer-live-p buffer)
    (with-current-buffer buffer
      (let ((session vopa-video-mpv--current)
            (start (float-time))
            (collected gc-elapsed)
            (consed (vopa-video-mpv--consed))
            (collections gcs-done))
        (when session
          (setf (vopa-video-mpv--session-timer session) nil)
          (condition-case err
              (if (not (get-buffer-window buffer 'visible))
                  (vopa-video-mpv--hidden session (get-buffer-window buffer t))
                (vopa-video-mpv--unhide session)
                (vopa-video-mpv--handle-events session)
                (let ((drawn (vopa-video-mpv--update-picture session)))
                  (vopa-video-mpv--draw-still session)
                  (when (>= (- (float-time) (vopa-video-mpv--session-status-time session))
                            vopa-video-mpv-status-interval)
                    (vopa-video-mpv--update-status session))
                  ;; Emacs redisplays after a timer, then runs the next timer
                  ;; that is due before it reads any process output: with a
                  ;; redisplay longer than the pause, shells, servers and
                  ;; language servers would wait for as long as the video
                  ;; plays.  So the refresh pays for its redisplay itself
                  ;; and pauses in proportion to the whole cost: two
                  ;; thirds of it, which leaves Emacs's thread at least
                  ;; 40 % for everything else, however dear a frame
                  ;; (with what a collection in the pause left owed:
                  ;; see `vopa-video-mpv--collect').
                  ;; Below three fifths of the video's frame time, the
                  ;; video's own rate still sets the pace.  Before
                  ;; the first picture, one that drew nothing is not
                  ;; followed by a longer pause: that would only hold
                  ;; the picture back.  Until then the overlay, too, is
                  ;; looked after at the short interval: it is placed,
                  ;; and so shown, only by a refresh after the video's
                  ;; size is known.  While that picture is due, the
                  ;; refreshes come four times as often (see
                  ;; `vopa-video-mpv--picture-due-p').
                  (when (and drawn (not (input-pending-p)))
                    (redisplay))
                  (when (and drawn (eq (vopa-video-mpv--session-method session) 'text))
                    (vopa-video-mpv--weigh-refresh
                     session (- (float-time) start (- gc-elapsed collected)) (eq drawn t)))
                  (when (eq vopa-video-mpv--current session)
                    (let* ((pictured (or drawn (vopa-video-mpv--session-image session)
                                         (vopa-video-mpv--session-shown session)))
                           (interval (if (and pictured (eq (vopa-video-mpv--session-method session) 'gpu))
                                         vopa-video-mpv-overlay-refresh-interval
                                       vopa-video-mpv-refresh-interval)))
                      (let ((pause (cond (pictured
                                          (vopa-video-mpv--repay
                                           session start (max interval (* (- (float-time) start) (/ 2.0 3)))))
                                         ((vopa-video-mpv--picture-due-p session) (/ interval 4))
                                         (t interval))))
                        (vopa-video-mpv--schedule session pause)
                        (when (and drawn (eq (vopa-video-mpv--session-method session) 'text)
                                   (vopa-video-mpv--collection-due-p consed collections))
                          (run-with-timer (/ pause 2) nil #'vopa-video-mpv--collect
                                          session (/ pause 2) gcs-done)))))))
            (error
             (vopa-video-mpv--stop-timer session)
             (message "vopa-video-mpv: %s" (error-message-string err))))
          (when (or (vopa-video-mpv--pass-quit-on)
                    ;; Handed on while this refresh drew the mode line.
                    (memql (nth 3 (current-input-mode)) unread-command-events))
            (vopa-video-mpv--refresh-after-key session)))))))

(defun vopa-video-mpv--picture-due-p (session)
  "Non-nil while SESSION's first picture may come for a refresh to take.
That is for a second after its file began to open, or after the
video's size came.  A refresh every 10 ms took the ring's first file
3-8 ms after it was written; the looks before it, which find nothing,
cost Emacs's thread a few tenths of a ms each.  A file that gives no
picture (sound alone, a stalled stream) is not looked after that
often for long.  The GPU overlay, placed over the window before the
video's size is known, draws its first frame with no refresh in
between: it gains nothing from them."
  (let ((since (or (vopa-video-mpv--session-reconfig-time session)
                   (vopa-video-mpv--session-file-start session))))
    (and since (not (eq (vopa-video-mpv--session-method session) 'gpu))
         (< (- (float-time) since) 1.0))))

;; A collection inside a refresh adds its time to how long process output
;; and `emacsclient' wait; in the pause after one, each waits for one or
;; the other.  A half-block frame conses a good part of what sets a
;; collection off, so the refreshes of half blocks learn how much room
;; there is between two collections and take the one that the next
;; refresh would set off into the pause before it.

(defvar vopa-video-mpv--collection nil
  "What the refreshes know of garbage collections: (MARK ROOM DONE).
MARK is `vopa-video-mpv--consed' at the last collection (nil before
the first one seen), ROOM the bytes between two collections (nil
until one came inside a refresh; then reckoned again after each one
taken in a pause), DONE `gcs-done' when this was noted.")

(defun vopa-video-mpv--consed ()
  "About how many bytes Emacs has allocated so far, counted as its collector does."
  (let ((sum 0))
    (cl-mapc (lambda (count size) (setq sum (+ sum (* count size))))
             (memory-use-counts) '(16 8 8 48 1 56 32))
    sum))

(defun vopa-video-mpv--collection-due-p (consed collections)
  "Note a refresh's consing; non-nil when a collection should come in its pause.
CONSED and COLLECTIONS are `vopa-video-mpv--consed' and `gcs-done'
when the refresh began.  Due when the next refresh, consing as much
again and a quarter more, would set one off."
  (pcase-let* ((now (vopa-video-mpv--consed))
               (frame (- now consed))
               (`(,mark ,room ,done) (or vopa-video-mpv--collection (list nil nil gcs-done))))
    (cond ((/= gcs-done collections)
           ;; One came inside this refresh: about half-way, say.
           (let ((at (+ consed (/ frame 2))))
             (when mark (setq room (- at mark)))
             (setq mark at)))
          ;; One came between two refreshes.
          ((/= gcs-done done) (setq mark consed)))
    (setq vopa-video-mpv--collection (list mark room gcs-done))
    (and room (> (+ (- now mark) (* 1.25 frame)) room))))

(defun vopa-video-mpv--collection-room (stats)
  "Bytes that set the next collection off, from STATS of `garbage-collect'.
As Emacs reckons it: `gc-cons-threshold', or `gc-cons-percentage' of
what lives, whichever is more.  A heap that grows gives more room."
  (let ((live 0))
    (dolist (entry stats)
      (unless (eq (car entry) 'heap)
        (setq live (+ live (* (nth 1 entry) (nth 2 entry))))))
    (max gc-cons-threshold
         (if (floatp gc-cons-percentage) (* gc-cons-percentage live) 0))))

(defun vopa-video-mpv--collect (session rest done)
  "Collect garbage in the pause after SESSION's refresh.
The next refresh still comes REST seconds after the collection.  The
two thirds of the collection's time that Emacs's thread is owed for
everything else, as after a refresh that held the collection, are
repaid later (see `vopa-video-mpv--repay'): taken at once, they put
the next picture off by a frame or more (a collection is 20-30 ms
here), and libmpv drops that frame.  DONE is `gcs-done' when the
collection was asked for: one that came since stands for it, and a
second in a row would only hold Emacs longer."
  (when (eql gcs-done done)
    (let ((start (float-time))
          (timer (vopa-video-mpv--session-timer session)))
      (let ((room (vopa-video-mpv--collection-room (garbage-collect))))
        (setq vopa-video-mpv--collection (list (vopa-video-mpv--consed) room gcs-done)))
      (when (and timer (memq timer timer-list))
        (let ((now (float-time)))
          (cancel-timer timer)
          (timer-set-time timer (time-add nil rest))
          (timer-activate timer)
          (setf (vopa-video-mpv--session-owed session)
                (cons (+ (vopa-video-mpv--owed-left session now) (* (- now start) (/ 2.0 3)))
                      (+ now rest)))))
      ;; A collection is a timer too: a `C-g' typed meanwhile is handed on.
      (when (vopa-video-mpv--pass-quit-on)
        (vopa-video-mpv--refresh-after-key session)))))

;; What a collection in the pause leaves owed is idle time Emacs's thread
;; has yet to get: (SECONDS . FROM), FROM being when the refresh after it
;; was due.  Every moment from FROM until a refresh draws is idle that
;; pays it, as when the next frame has not come yet; what is left is added
;; to the pauses after the next pictures, each at most doubled, so that a
;; picture is not put off by a whole collection's share at once.

(defun vopa-video-mpv--owed-left (session now)
  "Seconds of idle time SESSION's refreshes still owe Emacs's thread at NOW."
  (pcase (vopa-video-mpv--session-owed session)
    (`(,seconds . ,from) (max 0.0 (- seconds (max 0.0 (- now from)))))
    (_ 0.0)))

(defun vopa-video-mpv--repay (session start pause)
  "PAUSE to wait after SESSION's picture, drawn from START, with a repayment.
That is as much again as PAUSE at most, of what is still owed (see
the note above)."
  (let* ((left (vopa-video-mpv--owed-left session start))
         (pay (min left pause)))
    (setf (vopa-video-mpv--session-owed session)
          (and (> left pay) (cons (- left pay) (+ (float-time) pause pay))))
    (+ pause pay)))

(defun vopa-video-mpv--pass-quit-on ()
  "Hand a `C-g' typed during a refresh to the command loop as that key.
Timers run with `inhibit-quit' set, so the `C-g' only set
`quit-flag'.  While a command runs, the quit it makes once the timer
is done stops that command, as it should.  But when no command runs,
a command loop is reading keys, and it catches that quit without
acting on it: the minibuffer, say, stays open.  There the `C-g'
goes back to the input as the key it was.  Non-nil when it did."
  (when (and (eq quit-flag t) (null this-command))
    (setq quit-flag nil
          unread-command-events (append unread-command-events
                                        (list (nth 3 (current-input-mode)))))
    t))

(defun vopa-video-mpv--pass-quit-on-drawn ()
  "Hand on a `C-g' read while redisplay draws a video buffer's mode or header line.
Redisplay evaluates their `:eval' forms with `inhibit-quit' set, and
Emacs reads input there: such a `C-g' only sets `quit-flag', and the
timer that is due next signals the quit where no command loop acts on
it (see `vopa-video-mpv--pass-quit-on').  Called at the end of each of
those forms."
  (when (and vopa-video-mpv--current (vopa-video-mpv--pass-quit-on))
    (vopa-video-mpv--refresh-after-key vopa-video-mpv--current)))

(defun vopa-video-mpv--refresh-after-key (session)
  "Hold SESSION's next refresh until the command loop has read a key.
While it waits for input, Emacs runs the timers that are due and
redisplays after them, again and again until new input arrives; a
key in `unread-command-events' is not new input.  Refreshes due at
every turn would keep the key unread for as long as they take, so
the next one waits for the next idle time, which begins once the
key has been handled."
  (let ((timer (vopa-video-mpv--session-timer session)))
    (when timer
      (cancel-timer timer)
      (setq timer (timer-create))
      (timer-set-function timer #'vopa-video-mpv--tick
                          (list (vopa-video-mpv--session-buffer session)))
      (timer-set-idle-time timer 0)
      ;; Not the current idle time: that one lasts until the key is read.
      (timer-activate-when-idle timer)
      (setf (vopa-video-mpv--session-timer session) timer))))

(defun vopa-video-mpv--hidden (session in-window)
  "Draw nothing for SESSION while its buffer is not shown.
The timer stops, unless IN-WINDOW says a window of an iconified or
invisible frame holds the buffer: that frame may show again with no
window change to restart it, so look again now and then.  So it does
while the file opens and whether it plays sound is still to be told
\(see `vopa-video-mpv--hide')."
  (if (or (eq (vopa-video-mpv--hide session) 'opening) in-window)
      (vopa-video-mpv--schedule session vopa-video-mpv-status-interval)
    (vopa-video-mpv--stop-timer session))
  (vopa-video-mpv--hide-overlay session))

(defun vopa-video-mpv--hide (session)
  "Stop decoding the picture of SESSION, hidden from every window.
The sound plays on; with `vopa-video-mpv-pause-when-hidden', pause instead.
A video standing still, paused or at its end, decodes nothing: it keeps
its picture, which dropping the video track would lose (the GPU
overlay would show black when shown again).  A video that plays no
sound (none in the file, or no audio output) keeps its track too:
with neither sound nor picture libmpv's clock would stand still.  It
then draws nothing, but for a ring picture a second.  Return `opening'
when nothing is done yet: the file opens, and whether it plays sound
is told only once libmpv has tried its audio outputs (a read would wait
for that, some 200 ms)."
  (unless (vopa-video-mpv--session-hidden session)
    (let* ((still (or (vopa-video-mpv--value session "pause")
                      (vopa-video-mpv--at-end-p session)))
           (pause (and vopa-video-mpv-pause-when-hidden (not still)))
           (moving (not (or still pause)))
           ;; Its change may not have been handled yet (events wait while
           ;; the buffer is hidden): a moving video takes what the events
           ;; have told, else asks.
           (sound (or (vopa-video-mpv--newest-value session "current-ao")
                      (and moving (vopa-video-mpv--settled-p session)
                           (vopa-video-mpv--get session "current-ao" 'string)))))
      (if (and moving (not sound) (not (vopa-video-mpv--settled-p session)))
          'opening
        (vopa-video-mpv--hide-as session still pause moving sound)))))

(defun vopa-video-mpv--hide-as (session still pause moving sound)
  "Stop decoding SESSION's picture, hidden, as `vopa-video-mpv--hide' decided.
STILL, PAUSE, MOVING and SOUND are what it found; return nil."
  (let ((video (and (not still) (or sound pause)
                    (not (equal (vopa-video-mpv--value session "vid") "no"))))
        ;; Before the video's size is known, the ring renders at its window's.
        (ring (and moving (not sound) (eq (vopa-video-mpv--session-method session) 'ring)
                   (or (vopa-video-mpv--session-size session) (vopa-video-mpv--session-box session)))))
    ;; (VIDEO PAUSED RING): what to give back when shown; RING is the
    ;; ring's size.
    (setf (vopa-video-mpv--session-hidden session) (list video pause ring))
    (when video
      (vopa-video-mpv--command session "set" "vid" "no"))
    (when ring
      (vopa-video-mpv--ring-size session (car ring) (cdr ring) 1))
    (when pause
      (vopa-video-mpv--command session "set" "pause" "yes"))
    nil))

(defun vopa-video-mpv--unhide (session)
  "Decode SESSION's picture again, and play on if hiding paused it."
  (pcase-let ((`(,video ,pause ,ring) (vopa-video-mpv--session-hidden session)))
    (when (vopa-video-mpv--session-hidden session)
      (setf (vopa-video-mpv--session-hidden session) nil)
      ;; The default track: the playlist may have moved on meanwhile.
      (when video
        (vopa-video-mpv--command session "set" "vid" "auto"))
      (when pause
        (vopa-video-mpv--command session "set" "pause" "no"))
      ;; Its pace comes back, and with it a picture.
      (when ring
        (vopa-video-mpv--ring-size session (car ring) (cdr ring)))
      (vopa-video-mpv--update-status session))))

(defun vopa-video-mpv--picture-frame-p (buffer frame)
  "Non-nil when FRAME can show the picture of video BUFFER.
The GPU overlay draws on X frames only: not on a terminal frame of
the same Emacs (emacsclient -t)."
  (or (not (eq (vopa-video-mpv--session-method (buffer-local-value 'vopa-video-mpv--current buffer))
               'gpu))
      (eq (framep frame) 'x)))

(defun vopa-video-mpv--display-window (buffer)
  "The window whose size BUFFER's picture takes, or nil when none has BUFFER.
That is the selected window when it shows BUFFER, else one that does,
on a frame that can show the picture.
While the minibuffer is used, the window selected before it counts as
selected: the picture stays where the user left it."
  (let ((selected (or (minibuffer-selected-window) (selected-window)))
        (fits (lambda (window) (vopa-video-mpv--picture-frame-p buffer (window-frame window)))))
    (if (and (eq (window-buffer selected) buffer) (funcall fits selected))
        selected
      ;; Frames of every terminal: `visible' would take only the
      ;; selected frame's.
      (seq-find (lambda (window) (and (frame-visible-p (window-frame window)) (funcall fits window)))
                (get-buffer-window-list buffer nil t)))))

(defun vopa-video-mpv--window-changed (window)
  "Follow WINDOW, newly showing a video buffer, resized, selected or left.
The picture takes the size of the window chosen by
`vopa-video-mpv--display-window', and is centred in all of them."
  (when (window-live-p window)
    (with-current-buffer (window-buffer window)
      (let ((session vopa-video-mpv--current))
        (when session
          (vopa-video-mpv--unhide session)
          (vopa-video-mpv--resize
           session (vopa-video-mpv--window-box
                    session (or (vopa-video-mpv--display-window (current-buffer)) window)))
          (vopa-video-mpv--center-down session)
          ;; Before the first frame the overlay follows at once, not at
          ;; the next refresh, which comes 10 ms later at best, and the
          ;; overlay draws that frame the moment it is decoded.  Once shown, the refresh places it: this hook runs
          ;; inside redisplay, which swallows a C-g typed meanwhile.
          (when (and (eq (vopa-video-mpv--session-method session) 'gpu)
                     (not (vopa-video-mpv--session-shown session)))
            (vopa-video-mpv--place-overlay session))
          (vopa-video-mpv--ensure-timer session))))))

(defun vopa-video-mpv--frame-buffers-changed (frame)
  "Follow the video buffers shown on FRAME, where a window changed its buffer.
A window that stops showing a video buffer may leave its picture to
another window, unchanged, for which no hook of the buffer's runs:
the picture would keep the size of the window it left."
  (dolist (session vopa-video-mpv--sessions)
    (let* ((buffer (vopa-video-mpv--session-buffer session))
           (window (and (buffer-live-p buffer) (get-buffer-window buffer frame))))
      (when window
        (vopa-video-mpv--window-changed window)))))

(add-hook 'window-buffer-change-functions #'vopa-video-mpv--frame-buffers-changed)

;;;; Events and status

(defun vopa-video-mpv--forget-seeks (session)
  "Forget where SESSION's relative seeks not landed yet lead, and where they began.
Another seek, or another file, overtook them: sent again when they
land, they would undo it."
  (setf (vopa-video-mpv--session-seek-target session) nil
        (vopa-video-mpv--session-seek-from session) nil))

(defun vopa-video-mpv--take-values (session events)
  "Keep for SESSION the new values of properties that EVENTS bring.
Return the names of the properties that changed."
  (let ((values (vopa-video-mpv--session-values session))
        names)
    (dolist (event events)
      (when (eq (plist-get event :event) 'property-change)
        (puthash (plist-get event :name) (plist-get event :value) values)
        (push (plist-get event :name) names)))
    names))

(defconst vopa-video-mpv--status-properties
  '("duration" "pause" "eof-reached" "paused-for-cache" "idle-active" "playlist-count"
    "volume" "speed" "mute" "media-title" "ab-loop-a" "ab-loop-b")
  "Observed properties whose change the mode line shows at once.
The position, which changes at every frame, waits for the next
status update.")

(defun vopa-video-mpv--handle-events (session)
  "Act on the pending events of SESSION's player."
  (let* ((events (vopa-video-mpv--events session))
         ;; libmpv hands out the changes of a batch after its other
         ;; events: those then meet the newest values.
         (changed (vopa-video-mpv--take-values session events))
         (reconfig nil)
         (ahead events))
    (dolist (event events)
      (setq ahead (cdr ahead))
      ;; A failing extra must not stop the picture.
      (with-demoted-errors "vopa-video-mpv: %S"
        (let ((vopa-video-mpv--events-ahead ahead))
          (run-hook-with-args 'vopa-video-mpv--event-functions session event)))
      (pcase (plist-get event :event)
        ('start-file
         (setf (vopa-video-mpv--session-path session)
               (vopa-video-mpv--entry-path session (plist-get event :entry))
               (vopa-video-mpv--session-file-start session) (float-time)
               (vopa-video-mpv--session-loaded session) nil
               (vopa-video-mpv--session-audio-only session) nil
               (vopa-video-mpv--session-past-end session) nil
               ;; What the last file waited for says nothing of this one.
               (vopa-video-mpv--session-placeholder session) nil)
         (vopa-video-mpv--forget-seeks session)
         (vopa-video-mpv--follow-directory (vopa-video-mpv--session-path session)))
        ('file-loaded
         (setf (vopa-video-mpv--session-error session) nil
               (vopa-video-mpv--session-loaded session) t)
         ;; libmpv opens the audio output, if the file has sound, between
         ;; now and the restart.  A new track asked for since (the event
         ;; was taken late) opens after it: its settling tells for both.
         (unless (eq (vopa-video-mpv--session-sound-opening session) 'track)
           (setf (vopa-video-mpv--session-sound-opening session) 'file))
         (when (vopa-video-mpv--session-reload-start session)
           (setf (vopa-video-mpv--session-reload-start session) nil)
           ;; Not waited for: the core, which opens the file from here to
           ;; its playback, takes a command only between its steps (the
           ;; refresh waited 200 ms so, 1 reload in 10), and runs this one
           ;; before any sent after it, the next file's included.
           (vopa-video-mpv--command-async session "set" "start" "none")
           ;; The start option no longer tells where this file began.
           (setf (vopa-video-mpv--session-moved session) t))
         (vopa-video-mpv--update-status session))
        ('video-reconfig (setq reconfig t))
        ('seek (vopa-video-mpv--update-status session))
        ('playback-restart
         (setf (vopa-video-mpv--session-seek-target session) nil)
         (vopa-video-mpv--learn-audio-output session)
         ;; A new track's output may still be opening after a seek's restart.
         (when (vopa-video-mpv--end-sound-opening session 'file)
           (vopa-video-mpv--say-if-silent session)
           (vopa-video-mpv--repaint-terminal))
         (vopa-video-mpv--update-status session))
        ('end-file
         ;; A file that ends before it plays may have tried outputs all the same.
         ;; (Whether it has sound cannot be told now: it is gone.)
         (when (vopa-video-mpv--end-sound-opening session)
           (vopa-video-mpv--repaint-terminal))
         (when (and (eq (plist-get event :reason) 'error)
                    (not (vopa-video-mpv--played-without-sound-p session event)))
           (vopa-video-mpv--ring-free-buffers session)
           (vopa-video-mpv--show-error session (or (plist-get event :error) "unknown error"))))))
    (vopa-video-mpv--follow-values session changed reconfig)))

(defun vopa-video-mpv--entry-path (session id)
  "The file or URL of SESSION's playlist entry ID, as the events told it.
The path's own change may come in a later batch than the entry's
start, after the entry has failed: its error must name it."
  (or (cdr (assoc "filename" (cl-find id (vopa-video-mpv--value session "playlist")
                                       :key (lambda (entry) (cdr (assoc "id" entry))))))
      (vopa-video-mpv--value session "path")))

(defconst vopa-video-mpv--stopped-text "Stopped: the playlist is empty"
  "What a video buffer shows once its player's playlist has been emptied.")

(defun vopa-video-mpv--follow-values (session changed reconfig)
  "Follow what the properties CHANGED for SESSION tell.
RECONFIG non-nil means libmpv announced a new video size.  The
values come a little after the events they go with: each is acted
on when it comes, not at its event."
  (when (member "path" changed)
    (let ((path (vopa-video-mpv--value session "path")))
      (when path
        (setf (vopa-video-mpv--session-path session) path)
        (vopa-video-mpv--follow-directory path))))
  (when (member "current-ao" changed)
    (vopa-video-mpv--learn-audio-output session))
  (vopa-video-mpv--follow-video-track session)
  (when (or reconfig (member "dwidth" changed) (member "dheight" changed))
    (vopa-video-mpv--take-video-size session))
  (when (or (member "container-fps" changed) (member "estimated-vf-fps" changed))
    (vopa-video-mpv--follow-video-rate session))
  ;; Its only entry removed, the player has no file: a picture left
  ;; would be that of a file no longer there.  (A player being made is
  ;; idle with an empty playlist too, before any file.)
  (when (and (or (member "idle-active" changed) (member "playlist-count" changed))
             (vopa-video-mpv--session-path session)
             (vopa-video-mpv--stopped-p session))
    (vopa-video-mpv--drop-picture session)
    (vopa-video-mpv--show-message session vopa-video-mpv--stopped-text))
  (when (cl-intersection changed vopa-video-mpv--status-properties :test #'equal)
    (vopa-video-mpv--update-status session)))

(defun vopa-video-mpv--follow-video-track (session)
  "Note whether SESSION's file gives a picture, until it has given one.
No video track chosen means none: a cover picture would be one.
Until libmpv has chosen, it gives the option's value, \"auto\"; while
the buffer is hidden the track is off on purpose."
  (let ((vid (vopa-video-mpv--value session "vid")))
    (when (and (vopa-video-mpv--session-loaded session)
               (vopa-video-mpv--session-file-start session)
               (not (vopa-video-mpv--session-hidden session))
               (stringp vid) (not (equal vid "auto")))
      (let ((audio-only (equal vid "no")))
        (unless (eq audio-only (vopa-video-mpv--session-audio-only session))
          (setf (vopa-video-mpv--session-audio-only session) audio-only)
          (when audio-only
            (vopa-video-mpv--ring-free-buffers session))
          (vopa-video-mpv--update-status session))))))

(defun vopa-video-mpv--take-video-size (session)
  "Fit SESSION's picture to the video's size, once it is known.
Not after an error: a size that comes then is the last file's."
  (let ((width (vopa-video-mpv--value session "dwidth"))
        (height (vopa-video-mpv--value session "dheight")))
    (when (and (integerp width) (integerp height) (> width 0) (> height 0)
               (not (vopa-video-mpv--session-error session)))
      (setf (vopa-video-mpv--session-video session) (cons width height)
            (vopa-video-mpv--session-file-start session) nil
            (vopa-video-mpv--session-reconfig-time session) (float-time))
      (vopa-video-mpv--refit session)
      (vopa-video-mpv--follow-video-rate session))))

(defun vopa-video-mpv--follow-video-rate (session)
  "Pace SESSION's ring at the video's rate once it is known.
A refit to the same size does not pass it on.  Nor does a ring whose
first file is to come: see `vopa-video-mpv--ring-fit'."
  (let ((size (vopa-video-mpv--session-size session)))
    (when (and size (eq (vopa-video-mpv--session-method session) 'ring)
               (not (vopa-video-mpv--session-ring-start session))
               (not (eql (vopa-video-mpv--ring-pace session)
                         (vopa-video-mpv--session-pace session))))
      (vopa-video-mpv--ring-size session (car size) (cdr size)))))

(defun vopa-video-mpv--await-sound (session)
  "Repaint the terminal and say the track once SESSION's new audio track settles.
That is once its player opened an audio output for it, or gave up
and left the track; `vopa-video-mpv--update-status' looks.  A
file's own opening, begun meanwhile, is waited for too."
  (setf (vopa-video-mpv--session-sound-opening session) 'track
        (vopa-video-mpv--session-audio-unsaid session) t))

(defun vopa-video-mpv--sound-settled (session)
  "Repaint the terminal and say the track if SESSION's new audio track settled.
See `vopa-video-mpv--await-sound'."
  (when (and (eq (vopa-video-mpv--session-sound-opening session) 'track)
             (or (vopa-video-mpv--get session "current-ao" 'string)
                 (equal (vopa-video-mpv--get session "aid" 'string) "no"))
             (vopa-video-mpv--end-sound-opening session 'track))
    (vopa-video-mpv--repaint-terminal))
  (when (and (vopa-video-mpv--session-audio-unsaid session)
             (not (vopa-video-mpv--session-sound-opening session)))
    (setf (vopa-video-mpv--session-audio-unsaid session) nil)
    (vopa-video-mpv--say-audio-track session)))

(defun vopa-video-mpv--end-sound-opening (session &optional kind)
  "End the opening of an audio output by SESSION's player, of KIND if given.
KIND is `file' for a file's output, `track' for a new track's.
Return non-nil when one was under way."
  (let ((opening (vopa-video-mpv--session-sound-opening session)))
    (when (and opening (or (null kind) (eq kind opening)))
      (setf (vopa-video-mpv--session-sound-opening session) nil)
      t)))

(defconst vopa-video-mpv--no-audio-output "audio output initialization failed"
  "The text of libmpv's error for an audio output that could not be opened.")

(defun vopa-video-mpv--played-without-sound-p (session event)
  "Non-nil when the end-file EVENT of SESSION's file is only for want of sound.
libmpv ends a file whose audio output failed to open with that
error, even when its picture played to the end: that is no failure
to play it.  A file that gave no picture did fail.  (Whether it has
one is not read from libmpv here: a file that ended is gone.)"
  (and (equal (plist-get event :error) vopa-video-mpv--no-audio-output)
       ;; Its picture came: see `video-reconfig'.
       (null (vopa-video-mpv--session-file-start session))))

(defun vopa-video-mpv--repaint-terminal ()
  "Paint the frame on Emacs's controlling terminal anew, if there is one.
The sound libraries under libmpv (PipeWire, ALSA, JACK) tell of each
output that fails to open on standard error, which for `emacs -nw'
is that terminal: their text lands over the picture, and the cursor
it moves makes redisplay draw its next changes out of place."
  (dolist (terminal (terminal-list))
    (when (and (eq (terminal-live-p terminal) t) (controlling-tty-p terminal))
      (let ((frame (tty-top-frame terminal)))
        (when (frame-live-p frame)
          (redraw-frame frame))))))

(defconst vopa-video-mpv--error-hints
  `((,vopa-video-mpv--no-audio-output . "no sound device or sound server could be opened"))
  "What libmpv's error texts mean for the user, where that is not plain.")

(defun vopa-video-mpv--show-error (session text)
  "Tell the user that SESSION's source could not be played, because of TEXT."
  (let ((what (or (vopa-video-mpv--session-path session)
                  (vopa-video-mpv--session-source session)))
        (hint (cdr (assoc text vopa-video-mpv--error-hints))))
    (when hint
      (setq text (format "%s: %s" text hint)))
    (setf (vopa-video-mpv--session-error session) (format "Cannot play %s: %s" what text))
    (message "vopa-video-mpv: %s" (vopa-video-mpv--session-error session))
    ;; The reason takes the picture's place: the file is gone, and a
    ;; playlist's entry that fails before its first picture would leave
    ;; the last entry's on the screen.
    (vopa-video-mpv--drop-picture session)
    (vopa-video-mpv--show-message session (vopa-video-mpv--session-error session))
    (vopa-video-mpv--update-status session)))

(defun vopa-video-mpv--format-time (seconds)
  "SECONDS as [H:]MM:SS, or --:-- when unknown."
  (if (not (numberp seconds))
      "--:--"
    (let ((s (max 0 (floor seconds))))
      (if (>= s 3600)
          (format "%d:%02d:%02d" (/ s 3600) (% (/ s 60) 60) (% s 60))
        (format "%02d:%02d" (/ s 60) (% s 60))))))

(defun vopa-video-mpv--shown-position (session)
  "SESSION's position, as shown: at the end, the duration.
libmpv stands on the last frame there, a frame's time before it, or
past the duration just after a seek there.  A file cut short ends
well before its duration: its last picture's time is shown."
  (let ((duration (vopa-video-mpv--duration session))
        (position (vopa-video-mpv--value session "time-pos")))
    ;; A seek past the end that overtakes one still landing ends the
    ;; file with no word of the position: the events' last one is that
    ;; of the seek overtaken.  libmpv stands still there and answers.
    (when (and duration (vopa-video-mpv--session-past-end session)
               (vopa-video-mpv--ended-p session)
               (numberp position) (<= position (1- duration)))
      (setq position (vopa-video-mpv--get session "time-pos" 'float))
      (puthash "time-pos" position (vopa-video-mpv--session-values session)))
    (if (and duration (vopa-video-mpv--ended-p session)
             (or (not position) (> position (1- duration))))
        duration
      position)))

(defun vopa-video-mpv--position-text (session)
  "SESSION's position and duration, as POSITION/DURATION."
  (format "%s/%s"
          (vopa-video-mpv--format-time (vopa-video-mpv--shown-position session))
          (vopa-video-mpv--format-time (vopa-video-mpv--duration session))))

(defun vopa-video-mpv--at-end-p (session)
  "Non-nil when SESSION's player stands at the end of its file."
  (or (vopa-video-mpv--session-past-end session)
      (vopa-video-mpv--value session "eof-reached")))

(defun vopa-video-mpv--ended-p (session)
  "Non-nil when the status puts SESSION's file at its end.
A stream that gives no picture can stand at its end at 00:00."
  (and (vopa-video-mpv--at-end-p session) (not (vopa-video-mpv--awaiting-picture-p session))))

(defun vopa-video-mpv--state-word (session)
  "A word for what SESSION's player does, for the mode line."
  (cond ((vopa-video-mpv--value session "paused-for-cache")
         (format "Buffering (%s)" (vopa-video-mpv--cache-text session)))
        ((vopa-video-mpv--stopped-p session) "Stopped")
        ;; libmpv pauses at the end of the files it keeps open: one read
        ;; to its end with no picture is not one the user paused.
        ((or (vopa-video-mpv--stalled-p session)
             (and (vopa-video-mpv--at-end-p session) (vopa-video-mpv--awaiting-picture-p session)))
         "Waiting")
        ((vopa-video-mpv--ended-p session) "End")
        ((vopa-video-mpv--value session "pause") "Paused")
        (t "Playing")))

(defun vopa-video-mpv--looping-p (session)
  "Non-nil when SESSION's player loops between an A and a B point.
libmpv loops only once both are set; they stay set for the files
after, which it loops too."
  (and (numberp (vopa-video-mpv--value session "ab-loop-a"))
       (numberp (vopa-video-mpv--value session "ab-loop-b"))))

(defun vopa-video-mpv--status-texts (session)
  "Playback status of SESSION for the mode line, from the whole to the least.
A list: state, position, A-B loop, speed and volume; state, position
and loop; state.  The loop goes with the position, which it holds."
  (if (vopa-video-mpv--session-error session)
      (list "Error")
    (let* ((volume (vopa-video-mpv--value session "volume"))
           (speed (vopa-video-mpv--value session "speed"))
           (state (vopa-video-mpv--state-word session))
           (position (concat state " " (vopa-video-mpv--position-text session)
                             (if (vopa-video-mpv--looping-p session) " A-B" ""))))
      (list (format "%s %.2fx vol %d%s" position (or speed 1.0) (round (or volume 0))
                    (if (vopa-video-mpv--value session "mute") " muted" ""))
            position state))))

(defun vopa-video-mpv--stopped-p (session)
  "Non-nil when SESSION's player has nothing to play: its playlist was emptied.
A player being started is idle too, but its playlist holds what it starts."
  (and (vopa-video-mpv--value session "idle-active")
       (eql (vopa-video-mpv--value session "playlist-count") 0)))

(defun vopa-video-mpv--awaiting-picture-p (session)
  "Non-nil when SESSION's file should give a picture and has given none yet."
  (and (vopa-video-mpv--session-file-start session)
       (not (vopa-video-mpv--session-audio-only session))
       (not (vopa-video-mpv--session-error session))
       (not (vopa-video-mpv--stopped-p session))))

(defun vopa-video-mpv--stalled-p (session)
  "Non-nil when SESSION's file has given no picture for too long."
  (and (vopa-video-mpv--awaiting-picture-p session)
       (> (- (float-time) (vopa-video-mpv--session-file-start session))
          vopa-video-mpv-stall-seconds)))

(defun vopa-video-mpv--cache-text (session)
  "Words for what libmpv's cache has of SESSION's file."
  (let ((state (vopa-video-mpv--get session "demuxer-cache-state")))
    (format "cache %.1f s, %s%s"
            (or (cdr (assoc "cache-duration" state)) 0)
            (file-size-human-readable (or (cdr (assoc "fw-bytes" state)) 0) nil nil "B")
            (if (cdr (assoc "eof" state)) ", input ended" ""))))

(defconst vopa-video-mpv--first-picture-seconds 1.0
  "Seconds from a file's opening within which its first picture comes.
So it is for a local file, or a stream that nothing holds up.")

(defun vopa-video-mpv--placeholder-text (session)
  "Text to show in place of SESSION's picture, or nil to leave the buffer alone."
  (let ((what (or (vopa-video-mpv--session-path session) (vopa-video-mpv--session-source session))))
    (cond ((or (vopa-video-mpv--session-error session) (vopa-video-mpv--session-image session)
               (vopa-video-mpv--session-shown session))
           nil)
          ((vopa-video-mpv--session-audio-only session)
           (format "%s\naudio only\n%s"
                   (or (vopa-video-mpv--value session "media-title") what)
                   (vopa-video-mpv--position-text session)))
          ((vopa-video-mpv--value session "paused-for-cache")
           (format "Buffering %s: %s" what (vopa-video-mpv--cache-text session)))
          ((vopa-video-mpv--stalled-p session)
           (format "No picture from %s after %s s: %s" what
                   (floor (- (float-time) (vopa-video-mpv--session-file-start session)))
                   (vopa-video-mpv--cache-text session)))
          ;; Past the moment a first picture comes from a local file or a
          ;; stream that starts well: until then the GPU overlay, laid
          ;; early, is as black as an empty window, and says nothing.
          ((and (vopa-video-mpv--awaiting-picture-p session)
                (> (- (float-time) (vopa-video-mpv--session-file-start session))
                   vopa-video-mpv--first-picture-seconds))
           (format "Waiting for a picture from %s: %s" what (vopa-video-mpv--cache-text session))))))

(defun vopa-video-mpv--update-placeholder (session)
  "Show what SESSION's player does while it has no picture to show."
  (let ((text (vopa-video-mpv--placeholder-text session)))
    (when (and text (not (equal text (vopa-video-mpv--session-placeholder session))))
      (setf (vopa-video-mpv--session-placeholder session) text)
      (vopa-video-mpv--show-message session text))))

(defvar-local vopa-video-mpv--mode-line-shorter nil
  "Shorter forms of `vopa-video-mpv--mode-line', for narrow windows, shortest last.")

(defvar vopa-video-mpv--measuring-mode-line nil
  "Non-nil while the mode line is formatted to see how much room it leaves.")

(defun vopa-video-mpv--update-status (session)
  "Read SESSION's playback status into its mode line."
  (vopa-video-mpv--sound-settled session)
  (vopa-video-mpv--update-placeholder session)
  (let* ((texts (vopa-video-mpv--status-texts session))
         (text (car texts))
         ;; The header line shows the position too, which the status
         ;; leaves out after an error: a change of either redraws both.
         (shown (cons text (and (vopa-video-mpv--session-error session)
                                (vopa-video-mpv--position-text session)))))
    (setf (vopa-video-mpv--session-status-time session) (float-time))
    (unless (equal shown (vopa-video-mpv--session-status session))
      (setf (vopa-video-mpv--session-status session) shown)
      (with-current-buffer (vopa-video-mpv--session-buffer session)
        (setq vopa-video-mpv--mode-line (concat " " text)
              vopa-video-mpv--mode-line-shorter (mapcar (lambda (text) (concat " " text)) (cdr texts)))
        (force-mode-line-update)))))

;;;; Fitting the mode line to its window

;; A window too narrow for the mode line cuts it at its right edge, and
;; the status comes late in it.  So the status drops what matters least
;; (speed, volume, then the position, which the header line shows too),
;; and the buffer's name gives up columns for the state and position: for
;; the position down to a readable length, for the state as far as need
;; be, as a window that says nothing of what its video does misleads.

(defconst vopa-video-mpv--shortest-name 12
  "Fewest columns that a video buffer's name keeps for the position.")

(defconst vopa-video-mpv--shortest-name-for-state 2
  "Fewest columns that a video buffer's name keeps for the state alone.
That is its first character and an ellipsis.")

(defvar vopa-video-mpv--mode-line-fit nil
  "How the mode line being drawn fits the status: (WINDOW STATUS CUT).
STATUS is the form of the status shown, CUT the columns that the
buffer's name gives up for it.")

(defun vopa-video-mpv--mode-line-room (window)
  "Columns free in WINDOW's mode line with the status out and the name whole.
The dashes that a terminal's mode line ends with only fill what is
left; a window with another on its right leaves a column to the
border between them."
  (let ((vopa-video-mpv--measuring-mode-line t))
    (- (window-total-width window) (if (window-at-side-p window 'right) 0 1)
       (string-width (replace-regexp-in-string
                      "[- ]+\\'" "" (format-mode-line mode-line-format nil window))))))

(defun vopa-video-mpv--fit-mode-line (window name)
  "How WINDOW's mode line fits the status, NAME being the buffer's name there.
See `vopa-video-mpv--mode-line-fit'."
  (let* ((room (vopa-video-mpv--mode-line-room window))
         (spare (lambda (shortest) (max 0 (- (string-width name) shortest))))
         (texts (cons vopa-video-mpv--mode-line vopa-video-mpv--mode-line-shorter))
         (state (car (last texts)))
         ;; The name is cut only for the state and position.
         (status (or (cl-find-if (lambda (text) (<= (string-width text) room)) texts)
                     (cl-find-if (lambda (text)
                                   (<= (string-width text)
                                       (+ room (funcall spare vopa-video-mpv--shortest-name))))
                                 (last texts 2))
                     state)))
    (list window status
          (min (funcall spare (if (eq status state)
                                  vopa-video-mpv--shortest-name-for-state
                                vopa-video-mpv--shortest-name))
               (max 0 (- (string-width status) room))))))

(defun vopa-video-mpv--fitted-name ()
  "The video buffer's name for the mode line being drawn, cut if need be.
It is the name as `mode-line-buffer-identification' gives it
elsewhere."
  (let ((name (format-mode-line (default-value 'mode-line-buffer-identification))))
    (unless vopa-video-mpv--measuring-mode-line
      ;; While a mode line is drawn, its window is the selected one.
      (let ((cut (nth 2 (setq vopa-video-mpv--mode-line-fit
                              (vopa-video-mpv--fit-mode-line (selected-window) name)))))
        (when (> cut 0)
          (setq name (truncate-string-to-width name (- (string-width name) cut) nil nil t)))))
    (vopa-video-mpv--pass-quit-on-drawn)
    ;; What :eval gives is read as a mode line construct again.
    (replace-regexp-in-string "%" "%%" name)))

(defun vopa-video-mpv--fitted-status ()
  "The playback status for the mode line being drawn, as it fits there."
  (prog1 (cond (vopa-video-mpv--measuring-mode-line "")
               ((eq (car vopa-video-mpv--mode-line-fit) (selected-window))
                (prog1 (nth 1 vopa-video-mpv--mode-line-fit)
                  (setq vopa-video-mpv--mode-line-fit nil)))
               ;; A mode line whose format shows no buffer name.
               (t (nth 1 (vopa-video-mpv--fit-mode-line (selected-window) ""))))
    (vopa-video-mpv--pass-quit-on-drawn)))

(provide 'vopa-video-mpv-playback)
;;; vopa-video-mpv-playback.el ends here
