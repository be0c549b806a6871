;;; commands-test.el --- Commands of video buffers against real libmpv  -*- lexical-binding: t; -*-

;;; Commentary:
;; What the commands of a video buffer say and do, on a generated file
;; with audio and subtitle tracks and chapters: feedback in the echo
;; area, going to a typed time, chapters, resuming, full window, the menu.

;;; Code:

(require 'media-helpers)
(require 'tramp)
;; Org and EMMS seek videos too; loading them loads the package's
;; integrations.
(require 'ol)
(add-to-list 'load-path (or (and (locate-library "emms") (file-name-directory (locate-library "emms")))
                            "/usr/share/emacs/site-lisp/emms/"))
(require 'emms)

;;;; Feedback

(defconst commands-test-feedback-cases
  ;; (KEY-OR-FUNCTION MESSAGE): the message the command leaves; a function
  ;; gets the session, and MESSAGE nil checks nothing.
  `(("j" "Subtitles: 2/2 English (srt)")
    (,(lambda (_) (vopa-video-mpv-sub-add (media-file "extra/added.de.srt"
                                                      "1\n00:00:00,000 --> 00:02:10,000\nHallo\n")))
     "Subtitles: 3/3 German (srt)")
    ("j" "Subtitles: off (3 tracks)")
    ("#" "Audio: 2/2 commentary")
    ("#" "Audio: off (2 tracks)")
    ("#" "Audio: 1/2 English")
    ("0" "Volume: 105")
    ("m" "Volume: 105 (muted)")
    ("9" "Volume: 100 (muted)")
    ("]" "Speed: 1.10x")
    ("DEL" "Speed: 1.00x")
    ;; Each chapter command starts from where the seek before it landed,
    ;; and so does the loop.
    ("<next>" "Chapter 2/3: Middle")
    (,(lambda (session) (should (media-wait-near session 40))) nil)
    ("<next>" "Chapter 3/3: End")
    (,(lambda (session) (should (media-wait-near session 80))) nil)
    ("<prior>" "Chapter 2/3: Middle")
    (,(lambda (session) (should (media-wait-near session 40))) nil)
    ("l" "A-B loop: A 00:4[0-9], B not set")
    ("l" "A-B loop: A 00:4[0-9], B 00:4[0-9]")
    ("l" "A-B loop: off"))
  "What each command says, in order, starting from the file's start.")

(ert-deftest commands-test-commands-say-what-they-did ()
  (media-with-video (buffer session (media-rich))
    (should (media-wait-loaded session))
    (vopa-video-mpv-pause)
    (pcase-dolist (`(,command ,expected) commands-test-feedback-cases)
      (ert-info ((format "%s" command))
        (if (stringp command) (media-key command) (funcall command session))
        (when expected
          (let ((pattern (concat "\\`" expected "\\'")))
            (should (vopa-test-wait (lambda () (string-match-p pattern (media-last-message)))))))))))

(ert-deftest commands-test-audio-track-without-an-output-says-so ()
  "Where no audio output opens, libmpv leaves the audio track it was given.
The track is said to have no sound, never to be played.  So it is
when the key comes before the package has handled the file's own
opening of an output (on a busy machine its refresh lags behind)."
  (let ((vopa-video-mpv-mpv-options '(("ao" . "alsa") ("audio-device" . "alsa/vopa-no-such-device"))))
    (dolist (lagging '(nil t))
      (ert-info ((if lagging "refresh behind" "refresh on time"))
        (media-with-video (buffer session (media-rich))
          (when lagging
            (vopa-video-mpv--stop-timer session))
          (should (media-wait-loaded session))
          (let ((seen (with-current-buffer (messages-buffer) (point-max))))
            (dotimes (_ 2)
              (message "Pressing #")
              (let ((pressed (with-current-buffer (messages-buffer) (point-max))))
                (media-key "#")
                ;; The events of the file's opening handled at once, while
                ;; libmpv still tries an output for the new track.
                (when lagging
                  (vopa-video-mpv--tick buffer))
                (vopa-video-mpv--ensure-timer session)
                ;; The file's own notice that it plays without sound may
                ;; come after the track's message.
                (should (vopa-test-wait
                         (lambda ()
                           (with-current-buffer (messages-buffer)
                             (save-excursion
                               (goto-char pressed)
                               (re-search-forward
                                "^Audio: off, no audio output could be opened (2 tracks)$" nil t))))))))
            (with-current-buffer (messages-buffer)
              (should-not (string-match-p "^Audio: [0-9]" (buffer-substring seen (point-max)))))))))))

(ert-deftest commands-test-feedback-can-be-turned-off ()
  (media-with-video (buffer session (media-rich))
    (should (media-wait-loaded session))
    (message "before")
    (let ((vopa-video-mpv-feedback nil))
      (media-key "0"))
    (should (equal (media-last-message) "before"))))

(defconst commands-test-bad-subtitles
  ;; (FILE CONTENT MESSAGE): CONTENT nil makes no file, t copies a video,
  ;; `remote' names a good one through TRAMP.
  `(("/nonexistent.srt" nil "No such subtitle file: /nonexistent.srt")
    ("subs/good.srt" remote
     ,(concat "Only local subtitle files can be added: /mock:" tramp-default-host ":"
              (expand-file-name "subs/good.srt" media-scratch)))
    ;; RET on the directory the prompt starts in.
    (,(file-name-as-directory media-scratch) nil
     ,(concat (file-name-as-directory media-scratch) " is a directory, not a subtitle file"))
    ("subs/empty.srt" "" "empty.srt is empty")
    ("subs/garbage.srt" "garbage\0\1\2 not a subtitle\n"
     "garbage.srt holds no subtitles that libmpv can read")
    ("subs/film.mkv" t "film.mkv holds no subtitles that libmpv can read"))
  "Subtitle files that cannot be added, and what adding them says.")

(defconst commands-test-mock-method
  '("mock" (tramp-login-program "sh") (tramp-login-args (("-i")))
    (tramp-remote-shell "/bin/sh") (tramp-remote-shell-args ("-c")) (tramp-connection-timeout 10))
  "A TRAMP method that reaches this machine through a local shell.")

(ert-deftest commands-test-sub-add-says-why-it-cannot ()
  (media-with-video (buffer session (media-rich))
    (should (media-wait-loaded session))
    (pcase-dolist (`(,name ,content ,expected) commands-test-bad-subtitles)
      (ert-info (name)
        (let ((file (pcase content
                      ('nil name)
                      ('t (media-clip name))
                      ('remote (concat "/mock::" (media-file name "1\n00:00:00,000 --> 00:00:05,000\nHi\n")))
                      (_ (media-file name content))))
              (tramp-methods (cons commands-test-mock-method tramp-methods))
              (tramp-persistency-file-name nil))
          (should (equal (cadr (should-error (vopa-video-mpv-sub-add file) :type 'user-error))
                         expected)))))
    (should (= (length (media-get session "track-list")) 5))))

;; (NAME SERVED): a subtitle file served at NAME, or, for SERVED nil,
;; nothing there; `video' serves a video file.
(defconst commands-test-subtitle-urls
  '(("web.de.srt" "1\n00:00:00,000 --> 00:02:10,000\nHallo\n")
    ("missing.srt" nil)
    ("film.srt" video))
  "Subtitles by URL, good and bad.")

(ert-deftest commands-test-sub-add-takes-urls ()
  "A URL's subtitles are added as a file's are; one that cannot be read says so."
  (skip-unless (executable-find "python3"))
  (let* ((dir (make-temp-file (expand-file-name "served-subs-" media-scratch) t))
         (server (vopa-test-serve dir 0)))
    (unwind-protect
        (media-with-video (buffer session (media-rich))
          (should (media-wait-loaded session))
          (pcase-dolist (`(,name ,served) commands-test-subtitle-urls)
            (ert-info (name)
              ;; Bad addresses fail at once, or at libmpv's network
              ;; timeout: no track coming a second after it means libmpv
              ;; gave up.  A good one keeps libmpv's own timeout: on a
              ;; loaded machine a second is not always enough to be served.
              (vopa-video-mpv--command session "set" "network-timeout"
                                       (if (stringp served) "60" "1"))
              (pcase served
                ('video (copy-file (media-clip "served.mkv") (expand-file-name name dir) t))
                ((pred stringp) (with-temp-file (expand-file-name name dir) (insert served))))
              (let* ((url (format "http://127.0.0.1:%d/%s" (cdr server) name))
                     (tracks (length (media-get session "track-list")))
                     (expected (if (stringp served)
                                   "Added subtitles: 3/3 German (srt)"
                                 (format "libmpv could not read subtitles from %s: %s" url
                                         "check the address, and that it serves a subtitle file"))))
                ;; C-u J asks for a URL.
                (cl-letf (((symbol-function 'read-string) (lambda (&rest _) url)))
                  (let ((current-prefix-arg '(4))
                        (vopa-video-mpv--sub-url-grace 1.0))
                    (media-key "J")))
                (should (vopa-test-wait (lambda () (equal (media-last-message) expected)) 20))
                (when (stringp served)
                  (should (equal (media-get session "sub-text" 'string) "Hallo")))
                (should (= (length (media-get session "track-list"))
                           (+ tracks (if (stringp served) 1 0))))))))
      (delete-process (car server)))))

(ert-deftest commands-test-sub-add-url-read-at-once-is-told ()
  "Subtitles that libmpv has read before the command returns are told as added.
On a loaded machine libmpv can read a nearby server before Emacs's own
thread goes on; here the command returns only once the track is there."
  (skip-unless (executable-find "python3"))
  (let* ((dir (make-temp-file (expand-file-name "quick-subs-" media-scratch) t))
         (server (vopa-test-serve dir 0))
         (url (format "http://127.0.0.1:%d/quick.de.srt" (cdr server)))
         (real-command (symbol-function 'vopa-video-mpv--command)))
    (with-temp-file (expand-file-name "quick.de.srt" dir)
      (insert "1\n00:00:00,000 --> 00:02:10,000\nHallo\n"))
    (unwind-protect
        (media-with-video (buffer session (media-rich))
          (should (media-wait-loaded session))
          (let ((tracks (length (media-get session "track-list"))))
            (cl-letf (((symbol-function 'vopa-video-mpv--command)
                       (lambda (session &rest args)
                         (prog1 (apply real-command session args)
                           ;; Polled without a pause, which would run the
                           ;; package's timers: no event is handled inside
                           ;; a command.
                           (when (member url args)
                             (let ((deadline (+ (float-time) 20)))
                               (while (and (<= (length (media-get session "track-list")) tracks)
                                           (< (float-time) deadline))))
                             (should (> (length (media-get session "track-list")) tracks)))))))
              (vopa-video-mpv-sub-add url))
            (should (vopa-test-wait (lambda () (equal (media-last-message)
                                                      "Added subtitles: 3/3 German (srt)"))
                                    20))))
      (delete-process (car server)))))

(ert-deftest commands-test-sub-add-url-leaves-emacs-free ()
  "A host that takes the connection and never answers does not hold Emacs.
While libmpv waits on it, Emacs accepts the connection itself and
runs a timer; the failure comes once libmpv gives up."
  (let* ((connections 0)
         (ticks 0)
         (server (make-network-process :name "silent" :server t :host "127.0.0.1" :service t
                                       :noquery t :filter #'ignore
                                       :sentinel (lambda (_ _) (cl-incf connections))))
         (url (format "http://127.0.0.1:%d/late.srt" (process-contact server :service)))
         (timer (run-at-time 0 0.05 (lambda () (cl-incf ticks)))))
    (unwind-protect
        (media-with-video (buffer session (media-rich))
          (should (media-wait-loaded session))
          (vopa-video-mpv--command session "set" "network-timeout" "2")
          (let ((tracks (length (media-get session "track-list")))
                (vopa-video-mpv--sub-url-grace 1.0))
            (vopa-video-mpv-sub-add url)
            (setq ticks 0)
            (should (vopa-test-wait (lambda () (and (> connections 0) (> ticks 2)))))
            (should (vopa-video-mpv--session-sub-url session))
            (should (vopa-test-wait
                     (lambda ()
                       (equal (media-last-message)
                              (format "libmpv could not read subtitles from %s: %s" url
                                      "check the address, and that it serves a subtitle file")))
                     20))
            (should (= (length (media-get session "track-list")) tracks))))
      (cancel-timer timer)
      (delete-process server))))

;;;; Seeking

(defconst commands-test-late-seeks
  ;; (KEY LANDS END): from 25 s into a 30 s file, KEY lands at LANDS or
  ;; later, where the mode line says End when END (else not checked:
  ;; libmpv may call a place just before the end the end).
  `(("<right>" 29.5 t) ("<up>" 29.5 t) (,(lambda () (vopa-video-mpv--seek-by 4.8)) 29.5 nil)
    ("<left>" 19.5 nil))
  "Seeks from the last stretch of a file, with no key frame after it.")

(defun commands-test-landed (seek)
  "Call SEEK, then wait until the package has seen that seek land.
That is a playback restart after the seek's start, or after a file's
start, for SEEK may go to another entry: one still pending from
before, the file's first, say, is not it."
  (let* ((started nil)
         (landed nil)
         (note (lambda (_session event)
                 (pcase (plist-get event :event)
                   ((or 'seek 'start-file) (setq started t))
                   ('playback-restart (when started (setq landed t)))))))
    (add-hook 'vopa-video-mpv--event-functions note)
    (unwind-protect
        (progn (funcall seek)
               (should (vopa-test-wait (lambda () landed))))
      (remove-hook 'vopa-video-mpv--event-functions note))))

(defun commands-test-sparse (name)
  "A 30 s file NAME in the scratch directory, with sound and a key frame every 10 s."
  (let ((file (expand-file-name name media-scratch)))
    (make-directory (file-name-directory file) t)
    (vopa-test-call "ffmpeg" "-loglevel" "error" "-y" "-f" "lavfi" "-i" "testsrc2=size=64x48:rate=10:d=30"
                    "-f" "lavfi" "-i" "sine=frequency=440:duration=30:sample_rate=8000"
                    "-c:v" "mpeg4" "-g" "100" "-c:a" "pcm_s16le" file)
    file))

(ert-deftest commands-test-late-seeks-go-forward ()
  "A seek forward past the last key frame goes forward, to the end at most.
The file has a key frame every 10 s, and sound: libmpv's seek to a key
frame would land at 20 s."
  (let ((file (commands-test-sparse "sparse.mkv")))
    (media-with-video (buffer session file)
      (should (media-wait-loaded session))
      (vopa-video-mpv-pause)
      (pcase-dolist (`(,key ,lands ,end) commands-test-late-seeks)
        (ert-info ((format "%s" key))
          (commands-test-landed (lambda () (vopa-video-mpv-goto "25")))
          (if (stringp key) (media-key key) (funcall key))
          ;; Paused, the position stays where the last seek put it.
          (should (vopa-test-wait (lambda () (>= (or (media-get session "time-pos" 'float) 0) lands))))
          (should (vopa-test-wait (lambda () (null (vopa-video-mpv--session-seek-target session)))))
          (should (>= (media-get session "time-pos" 'float) lands))
          ;; The mode line follows at the next status update.
          (when end
            (should (vopa-test-wait (lambda () (string-prefix-p " End " vopa-video-mpv--mode-line)))))))
      ;; Going to a time leaves the end.
      (commands-test-landed (lambda () (media-key "<up>")))
      (should (vopa-test-wait (lambda () (string-prefix-p " End " vopa-video-mpv--mode-line))))
      (vopa-video-mpv-goto "5")
      (should (vopa-test-wait (lambda () (string-prefix-p " Paused 00:05/" vopa-video-mpv--mode-line)))))))

(ert-deftest commands-test-playing-a-file-again-shows-its-buffer ()
  "M-x vopa-video-mpv-play of a file that a video buffer plays shows that
buffer: the file does not play twice over.  Lisp callers still get a
buffer of their own."
  (let ((file (media-clip "again.mkv")))
    (media-with-video (buffer session file)
      (should (media-wait-loaded session))
      (with-temp-buffer
        (should (eq (funcall-interactively #'vopa-video-mpv-play file) buffer))
        (should (eq (window-buffer (selected-window)) buffer)))
      (should (equal (media-last-message) (format "%s plays it already" (buffer-name buffer))))
      (should (= (length vopa-video-mpv--sessions) 1))
      (let ((other (let ((vopa-video-mpv-display-method 'ppm)) (vopa-video-mpv-play file))))
        (unwind-protect (should-not (eq other buffer))
          (kill-buffer other))))))

(ert-deftest commands-test-cut-file-ends-where-its-pictures-do ()
  "A file cut short stops at its last picture, before the duration its
header gives: the mode line says End at that picture's time."
  (let ((file (expand-file-name "cut.mkv" media-scratch)))
    (with-temp-file file
      (set-buffer-multibyte nil)
      (insert-file-contents-literally (media-clip "whole.mkv"))
      (delete-region (/ (point-max) 2) (point-max)))
    (media-with-video (buffer session file)
      (should (media-wait-loaded session))
      (vopa-video-mpv--command session "set" "speed" "8")
      (should (vopa-test-wait (lambda () (string-prefix-p " End " vopa-video-mpv--mode-line))))
      (let ((position (media-get session "time-pos" 'float)))
        (should (< position 15))
        (should (string-prefix-p (format " End %s/00:20" (vopa-video-mpv--format-time position))
                                 vopa-video-mpv--mode-line))))))

(ert-deftest commands-test-generated-source-has-no-end ()
  "The test pattern has no duration: libmpv's own figure, how far it has
read, stays just ahead of the position.  A seek forward does not end it."
  (media-with-video (buffer session vopa-video-mpv-test-pattern)
    (should (vopa-test-wait (lambda () (> (or (media-get session "time-pos" 'float) 0) 1))))
    (media-key "<right>")
    (sit-for 0.5)
    (vopa-video-mpv--update-status session)
    (should (string-match-p "\\` Playing [0-9:]+/--:-- " vopa-video-mpv--mode-line))
    (should (string-match-p " --:-- \\'" (vopa-video-mpv--progress-bar)))))

;; (COMMAND ENTRY): COMMAND, sent right after a seek forward, leaves the
;; player at the start of playlist entry ENTRY.
(defconst commands-test-seeks-overtaken
  `((,(lambda () (vopa-video-mpv-goto "2")) 0)
    (,(lambda () (vopa-video-mpv-org-follow
                  (concat (vopa-video-mpv--session-path vopa-video-mpv--current) "::0:02")))
     0)
    ,@(mapcar (lambda (seek)
                (list (lambda ()
                        (let ((vopa-video-mpv-emms--session vopa-video-mpv--current))
                          (funcall seek)))
                      0))
              (list (lambda () (vopa-video-mpv-emms-seek-to 2))
                    ;; From 30, where the seek before it leads.
                    (lambda () (vopa-video-mpv-emms-seek -28))))
    (,#'vopa-video-mpv-playlist-next 1))
  "Commands that overtake a seek forward before it lands: keys, an Org
link to the file playing, EMMS's seeks.")

(ert-deftest commands-test-a-late-seek-overtaken-stays-so ()
  "A seek forward overtaken before it lands is not sent again when it does.
Going to a time or to the next entry is where the user wants to be."
  (let ((sources (list (commands-test-sparse "overtaken/a.mkv") (commands-test-sparse "overtaken/b.mkv"))))
    (media-with-video (buffer session sources)
      (should (media-wait-loaded session))
      (vopa-video-mpv-pause)
      (pcase-dolist (`(,command ,entry) commands-test-seeks-overtaken)
        (ert-info ((format "%s" command))
          (commands-test-landed (lambda () (vopa-video-mpv-goto "25")))
          (commands-test-landed (lambda () (media-key "<right>") (funcall command)))
          ;; A seek sent again when that landed would be merged into
          ;; this one, or land before it.
          (commands-test-landed (lambda () (vopa-video-mpv--command session "seek" 0 "relative+exact")))
          (should (eql (media-get session "playlist-pos" 'int) entry))
          (should (< (media-get session "time-pos" 'float) 5)))))))

;;;; Going to a time

(defconst commands-test-time-cases
  '(("90" . 90) ("1:05.5" . 65.5) ("0:01:10" . 70) (" 2:00 " . 120) ("-30" . 100)
    ("50%" . 65) ("0" . 0))
  "Typed times and where they land in the 130 s file.")

(ert-deftest commands-test-goto-lands-where-typed ()
  (media-with-video (buffer session (media-rich))
    (should (media-wait-loaded session))
    (vopa-video-mpv-pause)
    (pcase-dolist (`(,text . ,seconds) commands-test-time-cases)
      (ert-info ((format "%S" text))
        (vopa-video-mpv-goto text)
        (should (media-wait-near session seconds))))))

(defun commands-test-bar-click (fraction)
  "Click the progress bar of the selected window FRACTION along it.
A batch Emacs formats no header line: the bar's own text is taken."
  (let* ((line (vopa-video-mpv--progress-bar))
         (start (next-single-property-change 0 'vopa-video-mpv-bar line))
         (bar (get-text-property start 'vopa-video-mpv-bar line)))
    (vopa-video-mpv-mouse-seek-to
     `(mouse-1 (,(selected-window) header-line (0 . 0) 0
                (,line . ,(+ (car bar) (floor (* fraction (cdr bar))))))))))

(ert-deftest commands-test-shares-of-the-length-land-where-asked ()
  "A typed share of the length, or a click on the bar, lands there, not on
the key frame before it: in common files key frames are seconds apart."
  (let ((file (expand-file-name "sparse-keys.mkv" media-scratch)))
    ;; Key frames at 0 and 15 s only.
    (vopa-test-call "ffmpeg" "-loglevel" "error" "-y" "-f" "lavfi" "-i" "testsrc2=size=64x48:rate=10:d=20"
                    "-c:v" "mpeg4" "-g" "150" file)
    (media-with-video (buffer session file)
      (should (media-wait-loaded session))
      (vopa-video-mpv-pause)
      (pcase-dolist (`(,seek . ,seconds) `((,(lambda () (vopa-video-mpv-goto "50%")) . 10)
                                          (,(lambda () (commands-test-bar-click 0.25)) . 5)
                                          (,(lambda () (vopa-video-mpv-goto "60%")) . 12)))
        (ert-info ((format "%s s" seconds))
          (commands-test-landed seek)
          (should (< (abs (- (media-get session "time-pos" 'float) seconds)) 0.5)))))))

(ert-deftest commands-test-goto-refuses-what-is-not-a-time ()
  (media-with-video (buffer session (media-rich))
    (dolist (text '("" "abc" "1:75" "1:2:3:4" "150%" "1.5:00" "--3"))
      (ert-info ((format "%S" text))
        (should (string-match-p "Not a time"
                                (cadr (should-error (vopa-video-mpv-goto text) :type 'user-error))))))))

(ert-deftest commands-test-goto-from-the-end-needs-a-length ()
  "A time from the end, or a share of the length, of a source with no
known length is refused, saying why: libmpv would do nothing, silently."
  (media-with-video (buffer session vopa-video-mpv-test-pattern)
    (should (media-wait-loaded session))
    (dolist (text '("50%" "-5"))
      (ert-info (text)
        (should (equal (cadr (should-error (vopa-video-mpv-goto text) :type 'user-error))
                       (format "The length of this video is not known: %s needs it" text)))))
    (vopa-video-mpv-goto "0:01")))

(ert-deftest commands-test-chapters-refused-without-chapters ()
  (media-with-video (buffer session (media-clip "plain.mkv"))
    (should (media-wait-loaded session))
    (should (string-match-p "no chapters" (cadr (should-error (media-key "<next>") :type 'user-error))))))

;;;; Resume

(defmacro commands-test-with-resume (dir &rest body)
  "Run BODY with resuming on, positions kept in a new directory DIR."
  (declare (indent 1))
  `(let* ((,dir (make-temp-file (expand-file-name "resume-" media-scratch) t))
          (vopa-video-mpv-resume t)
          (vopa-video-mpv-resume-directory ,dir))
     (delete-directory ,dir)
     ,@body))

(defun commands-test-saved (dir)
  "The saved positions in DIR."
  (and (file-directory-p dir) (directory-files dir nil "\\`[^.]")))

(defun commands-test-resumings (since)
  "The \"Resuming\" messages logged after position SINCE of *Messages*."
  (with-current-buffer (messages-buffer)
    (let ((text (buffer-substring-no-properties (min since (point-max)) (point-max))))
      (cl-loop for start = 0 then (match-end 0)
               while (string-match "^Resuming at .*$" text start)
               collect (match-string 0 text)))))

(defmacro commands-test-saying (resumings &rest body)
  "Run BODY; then its messages must say RESUMINGS, a list, of where files resumed.
Each is said once the file has loaded, and only then."
  (declare (indent 1))
  `(let ((since (with-current-buffer (messages-buffer) (point-max)))
         (resumings ,resumings))
     ,@body
     ;; BODY waits on libmpv's state, which runs ahead of the package's
     ;; handling of the events that say it: what is to be said may still
     ;; come.  Then a moment more for anything said twice, or not to be.
     (when resumings
       (vopa-test-wait (lambda () (equal (commands-test-resumings since) resumings))))
     (sit-for 0.3)
     (should (equal (commands-test-resumings since) resumings))))

(ert-deftest commands-test-resume-where-left ()
  "A killed video starts again where it was, saying so; one played to its
end, from the start."
  (commands-test-with-resume dir
    (let ((file (media-clip "resume/one.mkv")))
      (commands-test-saying nil
        (media-with-video (buffer session file)
          (should (media-wait-loaded session))
          (vopa-video-mpv-goto "12")
          (should (media-wait-near session 12))))
      (should (= (length (commands-test-saved dir)) 1))
      (should (equal (format "%o" (file-modes dir)) "700"))
      (media-with-video (buffer session file)
        (commands-test-saying '("Resuming at 00:12, where it was left")
          (should (media-wait-loads session 1))
          (should (media-wait-near session 12)))
        ;; g loads it again where it is: no resume.  Paused, it stays there.
        (vopa-video-mpv-pause)
        (commands-test-saying nil
          (media-key "g")
          (should (media-wait-loads session 2))
          (should (vopa-test-wait (lambda () (null (vopa-video-mpv--session-reload-start session)))))
          (should (media-wait-near session 12)))
        ;; To the end, playing: the file stays open, paused there.
        (vopa-video-mpv-pause)
        (vopa-video-mpv-goto "100%")
        (should (vopa-test-wait (lambda () (media-get session "eof-reached" 'bool)))))
      (should-not (commands-test-saved dir))
      (commands-test-saying nil
        (media-with-video (buffer session file)
          (should (< (media-wait-loaded session) 2)))))))

(ert-deftest commands-test-going-past-the-end-while-paused ()
  "A time typed past the end, paused, puts the video at its end: the mode
line says End, and a file killed there starts from its beginning next
time.  libmpv stops on the last frame without calling it the end."
  (commands-test-with-resume dir
    (dolist (time '("99:00" "100%"))
      (ert-info (time)
        (let ((file (media-clip "resume/past.mkv")))
          (media-with-video (buffer session file)
            (should (media-wait-loaded session))
            ;; Until its size is known, the file is still opening.
            (should (vopa-test-wait (lambda () (vopa-video-mpv--session-video session))))
            (vopa-video-mpv-pause)
            (commands-test-landed (lambda () (vopa-video-mpv-goto time)))
            ;; The landing's position may come in a later batch of events
            ;; than the landing itself.
            (should (vopa-test-wait (lambda () (> (or (vopa-video-mpv--value session "time-pos") 0) 19))))
            (vopa-video-mpv--update-status session)
            (should (string-prefix-p " End 00:20/00:20" vopa-video-mpv--mode-line)))
          (should-not (commands-test-saved dir)))))))

(ert-deftest commands-test-left-at-its-start-starts-at-its-start ()
  "A video killed in its first second is not resumed: next time it
starts from its beginning, with no \"Resuming at 00:00\", and none of it
skipped.  So it is when it is killed right after a seek back there,
before the package has handled the events that tell of it (on a busy
machine its refresh lags behind)."
  (commands-test-with-resume dir
    (dolist (lagging '(nil t))
      (ert-info ((if lagging "refresh behind" "refresh on time"))
        (let ((file (media-clip "resume/start.mkv")))
          (media-with-video (buffer session file)
            (should (media-wait-loaded session))
            (vopa-video-mpv-pause)
            (when lagging
              (commands-test-landed (lambda () (vopa-video-mpv-goto "12")))
              (should (vopa-test-wait (lambda () (equal (vopa-video-mpv--value session "time-pos") 12.0))))
              (vopa-video-mpv--stop-timer session))
            (if (not lagging)
                (commands-test-landed (lambda () (vopa-video-mpv-goto "0.6")))
              (vopa-video-mpv-goto "0.6")
              (should (vopa-test-wait (lambda () (equal (media-get session "time-pos" 'float) 0.6)))))
            (should (equal (vopa-video-mpv--value session "time-pos") (if lagging 12.0 0.6))))
          (should-not (commands-test-saved dir)))))))

(ert-deftest commands-test-resume-plays-when-left-paused-in-a-loop ()
  "A video killed while paused in an A-B loop starts again where it was,
playing, and free of the loop: it was asked to play."
  (commands-test-with-resume dir
    (let ((file (media-clip "resume/paused.mkv")))
      (media-with-video (buffer session file)
        (should (media-wait-loaded session))
        (vopa-video-mpv-goto "12")
        (should (media-wait-near session 12))
        ;; The mode line tells of the loop once libmpv loops: with both points.
        (vopa-video-mpv-ab-loop)
        (should (vopa-test-wait (lambda () (vopa-video-mpv--value session "ab-loop-a"))))
        (should (string-match-p "\\` Playing 00:1[0-9]/00:20 1" vopa-video-mpv--mode-line))
        (vopa-video-mpv-ab-loop)
        (vopa-video-mpv-pause)
        (should (vopa-test-wait (lambda () (media-get session "pause" 'bool))))
        (should (numberp (media-get session "ab-loop-b" 'float)))
        (should (vopa-test-wait (lambda () (string-match-p "\\` Paused 00:1[0-9]/00:20 A-B 1"
                                                           vopa-video-mpv--mode-line))))
        (should (string-match-p "\\` Paused 00:1[0-9]/00:20 A-B\\'" (car vopa-video-mpv--mode-line-shorter))))
      (media-with-video (buffer session file)
        (commands-test-saying '("Resuming at 00:12, where it was left")
          (should (media-wait-loads session 1))
          (should (media-wait-near session 12)))
        (should-not (media-get session "pause" 'bool))
        (should (equal (media-get session "ab-loop-a" 'string) "no"))
        (should (vopa-test-wait (lambda () (string-match-p "\\` Playing 00:1[0-9]/00:20 1"
                                                           vopa-video-mpv--mode-line))))))))

(ert-deftest commands-test-resume-and-silence-both-seen ()
  "Where no audio output opens, the notice of it leaves the resume message seen.
The echo area is the last message shown (batch Emacs has none)."
  (commands-test-with-resume dir
    (let* ((file (media-rich))
           (shown nil)
           (vopa-video-mpv-mpv-options `(("ao" . "pcm")
                                         ("ao-pcm-file" . ,(expand-file-name "none/out.wav" dir))))
           (vopa-video-mpv--silence-said t))
      (media-with-video (buffer session file)
        (should (media-wait-loaded session))
        (vopa-video-mpv-goto "6")
        (should (media-wait-near session 6)))
      (setq vopa-video-mpv--silence-said nil)
      (cl-letf* ((real-message (symbol-function 'message))
                 ((symbol-function 'message)
                  (lambda (format-string &rest args)
                    (setq shown (and format-string (apply #'format format-string args)))
                    (apply real-message format-string args)))
                 ((symbol-function 'current-message) (lambda () shown)))
        (media-with-video (buffer session file)
          (should (vopa-test-wait (lambda () vopa-video-mpv--silence-said)))
          (should (equal shown (concat "Resuming at 00:06, where it was left\n"
                                       "vopa-video-mpv: No audio output could be opened; "
                                       "playing without sound"))))))))

(defun commands-test-wait-playing (session file seconds)
  "Wait until SESSION plays FILE near SECONDS."
  (vopa-test-wait (lambda ()
                    (let ((pos (media-get session "time-pos" 'float)))
                      (and (equal (media-get session "path" 'string) file)
                           pos (< (abs (- pos seconds)) 0.5))))))

(ert-deftest commands-test-resume-across-the-playlist ()
  "Leaving an entry for another saves where it was, and coming back says so.
The keys come before the package has handled the events of the files
they leave, which then read the next file's state: they say nothing."
  (commands-test-with-resume dir
    (let ((files (list (media-clip "resume/a.mkv") (media-clip "resume/b.mkv"))))
      (media-with-video (buffer session files)
        (should (media-wait-loaded session))
        (vopa-video-mpv-goto "15")
        (should (media-wait-near session 15))
        (media-key ">")
        (should (commands-test-wait-playing session (nth 1 files) 0))
        (commands-test-saying '("Resuming at 00:15, where it was left")
          (media-key "<")
          (should (commands-test-wait-playing session (nth 0 files) 15)))))))

(ert-deftest commands-test-resume-told-once-when-events-come-late ()
  "Left and come back to before the package handled any of it, a file's
resume is told once, by its second load.  All the events after the first
file's start come in one batch then, whose newest values are those of
that second load: the first load, still waiting to tell, must not take
them for its own."
  (commands-test-with-resume dir
    (let* ((files (list (media-clip "late/a.mkv") (media-clip "late/b.mkv")))
           (real-events (symbol-function 'vopa-video-mpv--events))
           (held nil) (holding t) (started nil)
           (buffer nil))
      (unwind-protect
          ;; The package takes the events up to the first file's start
          ;; (keys wait for it), then none until the body is done.
          (cl-letf (((symbol-function 'vopa-video-mpv--events)
                     (lambda (session)
                       (let ((events (append held (funcall real-events session)))
                             (passed nil))
                         (setq held nil)
                         (while (and events (not (and holding started)))
                           (let ((event (pop events)))
                             (push event passed)
                             (when (eq (plist-get event :event) 'start-file)
                               (setq started t))))
                         (setq held events)
                         (nreverse passed)))))
            (commands-test-saying '("Resuming at 00:15, where it was left")
              (setq buffer (let ((vopa-video-mpv-display-method 'ppm))
                             (vopa-video-mpv-play files)))
              (with-current-buffer buffer
                (let ((session vopa-video-mpv--current))
                  (should (media-wait-loaded session))
                  (should (vopa-test-wait (lambda () started)))
                  (vopa-video-mpv-goto "15")
                  (should (media-wait-near session 15))
                  (media-key ">")
                  (should (commands-test-wait-playing session (nth 1 files) 0))
                  (media-key "<")
                  (should (commands-test-wait-playing session (nth 0 files) 15))))
              (setq holding nil)))
        (when (buffer-live-p buffer) (kill-buffer buffer))))))

(ert-deftest commands-test-resume-failure-does-not-stop-the-playlist ()
  "A position that cannot be saved is reported, and the next entry still plays."
  (let* ((vopa-video-mpv-resume t)
         ;; A file where the directory of positions should be made.
         (vopa-video-mpv-resume-directory
          (expand-file-name "positions" (media-file "resume-blocked" "not a directory\n")))
         (files (list (media-clip "blocked/a.mkv") (media-clip "blocked/b.mkv"))))
    (media-with-video (buffer session files)
      (should (media-wait-loaded session))
      ;; Somewhere to save: a file left at its start has no position.
      (vopa-video-mpv-goto "5")
      (should (media-wait-near session 5))
      (media-key ">")
      (should (commands-test-wait-playing session (nth 1 files) 0))
      (should (string-match-p "Could not save the position of a\\.mkv" (media-last-message))))))

(ert-deftest commands-test-resume-off ()
  "With resuming off nothing is saved, and a saved position is not used."
  (let ((file (media-clip "resume/off.mkv")))
    (commands-test-with-resume dir
      (media-with-video (buffer session file)
        (should (media-wait-loaded session))
        (vopa-video-mpv-goto "12")
        (should (media-wait-near session 12)))
      (should (commands-test-saved dir))
      (let ((vopa-video-mpv-resume nil))
        (media-with-video (buffer session file)
          (should (< (media-wait-loaded session) 2))
          (vopa-video-mpv-goto "8")
          (should (media-wait-near session 8))))
      ;; The position saved before the second play is still the one kept.
      (media-with-video (buffer session file)
        (should (media-wait-near session 12))))))

(ert-deftest commands-test-resume-skips-generated-sources ()
  "The test pattern, a source libmpv makes, leaves no position behind."
  (commands-test-with-resume dir
    (media-with-video (buffer session vopa-test-pattern)
      (should (media-wait-loaded session)))
    (should-not (commands-test-saved dir))))

(defconst commands-test-removals
  ;; (ROW SAVED RESUMES): removing ROW while entry 1 plays at 15 s saves
  ;; SAVED positions; entry 1 played again then starts at RESUMES.
  '((0 1 15) (1 0 0))
  "Playlist entries removed, and the position they leave behind.")

(ert-deftest commands-test-resume-after-removing-the-entry-playing ()
  "Removing the entry playing saves its position, as leaving it does."
  (pcase-dolist (`(,row ,saved ,resumes) commands-test-removals)
    (ert-info ((format "row %d" row))
      (commands-test-with-resume dir
        (let ((files (list (media-clip (format "removed-%d/a.mkv" row))
                           (media-clip (format "removed-%d/b.mkv" row)))))
          (media-with-video (buffer session files)
            (should (media-wait-loaded session))
            (vopa-video-mpv-goto "15")
            (should (media-wait-near session 15))
            (media-key "P")
            (with-current-buffer (vopa-video-mpv--playlist-buffer session)
              (goto-char (point-min))
              (forward-line row)
              (call-interactively (key-binding (kbd "d"))))
            (should (= (length (commands-test-saved dir)) saved))
            ;; Paused from the start, it stays where it resumed.
            (let ((vopa-video-mpv-mpv-options (cons '("pause" . "yes") vopa-video-mpv-mpv-options)))
              (media-with-video (again session-again (car files))
                (should (media-wait-near session-again resumes))))))))))

;;;; Where files go

(defconst commands-test-directories
  ;; (SOURCE DIRECTORY): SOURCE is a list of clips or a libmpv URL, the
  ;; last entry of which plays; DIRECTORY is where prompts and
  ;; screenshots start, relative to the scratch directory.
  `((("where/a/one.mkv") "where/a/")
    (("where/a/one.mkv" "where/b/two.mkv") "where/b/")
    (,vopa-test-pattern "where/called/"))
  "Sources, and the directory that file prompts and screenshots start from.")

(ert-deftest commands-test-prompts-and-screenshots-start-beside-the-video ()
  "A local video's file prompt and screenshots start in its directory.
Called from elsewhere, `J' then finds a subtitle file by its bare name."
  (pcase-dolist (`(,source ,directory) commands-test-directories)
    (ert-info ((format "%s" source))
      (let* ((expected (expand-file-name directory media-scratch))
             (default-directory (progn (make-directory (expand-file-name "where/called" media-scratch) t)
                                       (expand-file-name "where/called/" media-scratch)))
             (sources (if (listp source) (mapcar #'media-clip source) source))
             (last (if (listp sources) (car (last sources)) sources)))
        (media-file (concat directory "beside.srt") "1\n00:00:00,000 --> 00:00:20,000\nHi\n")
        (media-with-video (buffer session sources)
          (should (media-wait-loaded session))
          (when (cdr-safe sources)
            (media-key ">"))
          ;; The package has taken in that the file plays, and its picture.
          (should (vopa-test-wait (lambda () (and (equal (vopa-video-mpv--session-path session) last)
                                                  (vopa-video-mpv--session-video session)))))
          (execute-kbd-macro (kbd "J beside.srt RET"))
          (should (equal (media-last-message) "Subtitles: 1/1 (srt)"))
          (should (equal (file-name-directory (vopa-video-mpv-screenshot)) expected)))))))

;;;; Full window

(defun commands-test-layout ()
  "The selected frame's windows, as their buffers' names."
  (mapcar (lambda (window) (buffer-name (window-buffer window))) (window-list nil 'never)))

(ert-deftest commands-test-full-window-and-back ()
  (media-with-video (buffer session (media-rich))
    (delete-other-windows)
    (switch-to-buffer buffer)
    (set-window-buffer (split-window-right) (get-buffer-create "*commands-test other*"))
    (let ((before (commands-test-layout))
          (mode-line mode-line-format))
      (media-key "f")
      (should (equal (commands-test-layout) (list (buffer-name buffer))))
      (should-not mode-line-format)
      (should-not header-line-format)
      (should (equal (seq-take (window-fringes) 2) '(0 0)))
      (media-key "f")
      (should (equal (commands-test-layout) before))
      (should (equal mode-line-format mode-line))
      (should (equal header-line-format '(:eval (vopa-video-mpv--progress-bar))))
      ;; The buffer follows the default mode line again, as it did before.
      (should-not (local-variable-p 'mode-line-format)))))

(ert-deftest commands-test-quitting-full-window-brings-the-layout-back ()
  "Quitting a video alone in its frame leaves the other windows as they were."
  (media-with-video (buffer session (media-rich))
    (delete-other-windows)
    (switch-to-buffer buffer)
    (set-window-buffer (split-window-below) (get-buffer-create "*commands-test other*"))
    (media-key "f")
    (should (= (length (window-list)) 1))
    (media-key "q")
    (should-not (buffer-live-p buffer))
    (should (equal (cdr (commands-test-layout)) '("*commands-test other*")))))

;;;; The menu

(defun commands-test-menu-commands (menu)
  "Commands in the menu keymap MENU and its submenus."
  (let ((commands nil))
    (map-keymap (lambda (_event item)
                  (let ((def (pcase item
                               (`(menu-item ,_) nil) ; a separator
                               (`(menu-item ,_ ,def . ,_) def)
                               (`(,(pred stringp) . ,def) def)
                               (_ item))))
                    (cond ((keymapp def)
                           (setq commands (append (commands-test-menu-commands def) commands)))
                          (def (push def commands)))))
                menu)
    commands))

(ert-deftest commands-test-docstrings-name-the-keys-of-video-buffers ()
  "A command's help names the key that video buffers give a command, not
\"M-x COMMAND\": Emacs looks the keys up in the global map unless the
docstring names the mode's."
  (let ((commands nil)
        ;; The mode's map gets `special-mode''s as its parent when the mode
        ;; first runs.
        (keys (make-composed-keymap vopa-video-mpv-mode-map special-mode-map)))
    (mapatoms (lambda (symbol)
                (when (and (commandp symbol)
                           (string-prefix-p "vopa-video-mpv" (symbol-name symbol)))
                  (push symbol commands))))
    (should commands)
    (dolist (command commands)
      (let ((text (documentation command)))
        (save-match-data
          (let ((start 0))
            (while (string-match "M-x \\([-a-z]+\\)" text start)
              (setq start (match-end 0))
              (let ((named (intern (match-string 1 text))))
                (ert-info ((format "%s names %s" command named))
                  (should-not (where-is-internal named keys t)))))))))))

(ert-deftest commands-test-menu-lists-every-key-command ()
  "Each command bound to a key of video buffers is in the Video menu."
  (let ((menu (commands-test-menu-commands (lookup-key vopa-video-mpv-mode-map [menu-bar Video])))
        (keyed nil))
    (map-keymap (lambda (event command)
                  (unless (or (memq event '(menu-bar))
                              (string-match-p "mouse\\|wheel" (format "%s" event))
                              (not (commandp command)))
                    (push command keyed)))
                ;; Its own keys, not those of `special-mode'.
                (let ((map (copy-keymap vopa-video-mpv-mode-map)))
                  (set-keymap-parent map nil)
                  map))
    (should keyed)
    (dolist (command keyed)
      (ert-info ((format "%s" command))
        (should (memq command menu))))
    (dolist (command menu)
      (should (commandp command)))))

(ert-deftest commands-test-every-key-of-video-buffers-serves-the-player ()
  "A key that a video buffer answers runs a command of the player, or help.
Those that `special-mode' gives it move about the buffer's text, which
in a video buffer is the picture: they must not reach it."
  (with-temp-buffer
    (vopa-video-mpv-mode)
    (let ((others '(ignore describe-mode digit-argument negative-argument
                           ;; Reloads through `revert-buffer-function'.
                           revert-buffer)))
      (map-keymap (lambda (event _)
                    (let ((command (key-binding (vector event))))
                      (unless (keymapp command)
                        (ert-info ((single-key-description event))
                          (should (or (memq command others)
                                      (string-prefix-p "vopa-video-mpv-" (symbol-name command))))))))
                  (current-local-map)))))

(provide 'commands-test)
;;; commands-test.el ends here
