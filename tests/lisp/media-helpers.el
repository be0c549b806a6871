;;; media-helpers.el --- Small media files and video buffers for the package suites  -*- lexical-binding: t; -*-

;;; Commentary:
;; Loaded by the suites of the package's commands.  The package is loaded
;; byte-compiled; media files are made by ffmpeg in a scratch directory
;; removed at exit.

;;; Code:

(require 'vopa-test-helpers)

(defvar media-scratch (make-temp-file "vopa-media-test-" t)
  "Directory for generated media, removed at exit.")
(add-hook 'kill-emacs-hook (lambda () (delete-directory media-scratch t)))

(vopa-test-load-package (make-temp-file (expand-file-name "elc-" media-scratch) t))

(setq vopa-video-mpv-module-file vopa-test-module
      vopa-video-mpv-mpv-options vopa-test-options)

(defun media-file (name content)
  "Write CONTENT to the scratch file NAME; return its name."
  (let ((file (expand-file-name name media-scratch)))
    (make-directory (file-name-directory file) t)
    (with-temp-file file (insert content))
    file))

(defvar media--rich nil)
(defun media-rich ()
  "A 130 s file of key frames only (seeks land where asked).
Video; audio in English, then a commentary; subtitles in French, then
English; chapters Opening (0-40 s), Middle (40-80 s) and End."
  (or media--rich
      (let ((chapters (media-file "chapters.txt"
                                  (concat ";FFMETADATA1\n"
                                          (mapconcat (lambda (chapter)
                                                       (apply #'format "[CHAPTER]\nTIMEBASE=1/1\nSTART=%d\nEND=%d\ntitle=%s\n"
                                                              chapter))
                                                     '((0 40 "Opening") (40 80 "Middle") (80 130 "End"))
                                                     ""))))
            (fr (media-file "fr.srt" "1\n00:00:00,000 --> 00:02:10,000\nBonjour\n"))
            (en (media-file "en.srt" "1\n00:00:00,000 --> 00:02:10,000\nHello\n"))
            (file (expand-file-name "rich.mkv" media-scratch)))
        (vopa-test-call
         "ffmpeg" "-loglevel" "error" "-y"
         "-f" "lavfi" "-i" "testsrc2=size=64x48:rate=10:d=130"
         "-f" "lavfi" "-i" "sine=frequency=440:duration=130:sample_rate=8000"
         "-f" "lavfi" "-i" "sine=frequency=880:duration=130:sample_rate=8000"
         "-i" fr "-i" en "-i" chapters
         "-map" "0:v" "-map" "1:a" "-map" "2:a" "-map" "3:s" "-map" "4:s" "-map_chapters" "5"
         "-metadata:s:a:0" "language=eng" "-metadata:s:a:1" "title=commentary"
         "-metadata:s:s:0" "language=fre" "-metadata:s:s:1" "language=eng"
         "-c:v" "mpeg4" "-g" "1" "-c:a" "pcm_s16le" "-c:s" "srt" file)
        (setq media--rich file))))

(defvar media--clip nil)
(defun media-clip (name)
  "A copy named NAME, in the scratch directory, of a 20 s video clip."
  (unless media--clip
    (setq media--clip (expand-file-name "clip.mkv" media-scratch))
    (vopa-test-call "ffmpeg" "-loglevel" "error" "-y" "-f" "lavfi" "-i" "testsrc2=size=64x48:rate=10:d=20"
                "-c:v" "mpeg4" "-g" "1" media--clip))
  (let ((file (expand-file-name name media-scratch)))
    (make-directory (file-name-directory file) t)
    (copy-file media--clip file t)
    file))

(defmacro media-with-video (binding &rest body)
  "Play SOURCE in a video buffer; bind BUFFER and SESSION for BODY.
BINDING is (BUFFER SESSION SOURCE).  BODY runs in the buffer, which
is killed afterwards."
  (declare (indent 1))
  (let ((buffer (nth 0 binding)) (session (nth 1 binding)))
    `(let* ((,buffer (let ((vopa-video-mpv-display-method 'ppm))
                       (vopa-video-mpv-play ,(nth 2 binding))))
            (,session (buffer-local-value 'vopa-video-mpv--current ,buffer)))
       (unwind-protect
           (with-current-buffer ,buffer ,@body)
         (when (buffer-live-p ,buffer) (kill-buffer ,buffer))))))

(defun media-get (session property &optional format)
  "PROPERTY of SESSION's player, in FORMAT."
  (vopa-video-mpv--get session property format))

(defun media-wait-loaded (session)
  "Wait until SESSION's file is loaded and playing; return its position."
  (vopa-test-wait (lambda () (and (media-get session "duration" 'float)
                                  (media-get session "time-pos" 'float)))))

(defvar media--loads (make-hash-table :test 'eq :weakness 'key)
  "How many file-loaded events the package has handled, by session.")

(add-hook 'vopa-video-mpv--event-functions
          (lambda (session event)
            (when (eq (plist-get event :event) 'file-loaded)
              (puthash session (1+ (gethash session media--loads 0)) media--loads))))

(defun media-wait-loads (session count)
  "Wait until the package has handled COUNT file loads of SESSION, as a user
who waits for a file to show before the next key; return non-nil then.
libmpv's own properties may tell of a file before its events are handled."
  (vopa-test-wait (lambda () (>= (gethash session media--loads 0) count))))

(defun media-wait-near (session seconds)
  "Wait until SESSION's position is within 0.5 s of SECONDS; return it."
  (vopa-test-wait (lambda () (let ((pos (media-get session "time-pos" 'float)))
                               (and pos (< (abs (- pos seconds)) 0.5) pos)))))

(defun media-last-message ()
  "The last line logged in *Messages*."
  (with-current-buffer (messages-buffer)
    (save-excursion
      (goto-char (point-max))
      (skip-chars-backward "\n")
      (buffer-substring-no-properties (line-beginning-position) (point)))))

(defun media-key (key)
  "Run the command that KEY is bound to in video buffers, as a user would."
  (let ((command (lookup-key vopa-video-mpv-mode-map (kbd key))))
    (should (commandp command))
    (call-interactively command)))

(provide 'media-helpers)
;;; media-helpers.el ends here
