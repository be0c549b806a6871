;;; playlist-test.el --- Playlists, Dired, find-file and autoloads  -*- lexical-binding: t; -*-

;;; Commentary:
;; Several files or a directory become a playlist, shown in the mode line
;; and in a playlist buffer; Dired plays what is marked; `find-file' opens
;; video buffers when asked to; the package's commands autoload.

;;; Code:

(require 'media-helpers)
(require 'dired)

(defun playlist-test-directory (name files)
  "A new scratch directory NAME holding clips named FILES."
  (dolist (file files)
    (if (vopa-video-mpv--video-file-p file)
        (media-clip (concat name "/" file))
      (media-file (concat name "/" file) "not a video\n")))
  (file-name-as-directory (expand-file-name name media-scratch)))

(defun playlist-test-files (session)
  "The files of SESSION's playlist."
  (mapcar (lambda (entry) (cdr (assoc "filename" entry))) (media-get session "playlist")))

(defun playlist-test-position (session expected)
  "What SESSION's mode line says of the playlist, once it says EXPECTED.
The count comes from libmpv's events while the entries are appended,
so it may say less for a moment (\" 1/2\" of three entries, say)."
  (let (text)
    (vopa-test-wait (lambda ()
                      (setq text (buffer-local-value 'vopa-video-mpv--playlist-position
                                                     (vopa-video-mpv--session-buffer session)))
                      (equal text expected)))
    text))

(defun playlist-test-rows ()
  "The rows of the playlist buffer at hand: (MARK NUMBER NAME) each."
  (mapcar (lambda (entry) (seq-take (append (cadr entry) nil) 3)) tabulated-list-entries))

(ert-deftest playlist-test-directory-plays-its-videos-in-order ()
  (let ((dir (playlist-test-directory "dir" '("b.mkv" "a.MP4" "notes.txt" "c.webm"))))
    (media-with-video (buffer session dir)
      (should (equal (playlist-test-files session)
                     (mapcar (lambda (name) (expand-file-name name dir)) '("a.MP4" "b.mkv" "c.webm"))))
      (should (equal (playlist-test-position session " 1/3") " 1/3"))
      (should (memq 'vopa-video-mpv--playlist-position mode-line-process))
      ;; As a user would, once the first file plays: libmpv drops a
      ;; playlist-next sent before its first file has started.
      (should (media-wait-loaded session))
      (media-key ">")
      (should (vopa-test-wait (lambda () (equal vopa-video-mpv--playlist-position " 2/3")))))))

(ert-deftest playlist-test-directory-count-shown-whole-at-once ()
  "The mode line counts every entry of a directory from the first: the
events that bring the count may tell of each entry appended in turn."
  (let* ((dir (playlist-test-directory "counted" (mapcar (lambda (n) (format "%d.mkv" n)) (number-sequence 1 8))))
         (shown nil)
         (watch (lambda (_symbol value operation _where)
                  (when (eq operation 'set) (push value shown)))))
    (add-variable-watcher 'vopa-video-mpv--playlist-position watch)
    (unwind-protect
        (media-with-video (buffer session dir)
          (should (media-wait-loaded session))
          ;; Past the start's events.
          (sit-for 0.3)
          (should (equal (delete-dups (delete "" (reverse shown))) (list " 1/8"))))
      (remove-variable-watcher 'vopa-video-mpv--playlist-position watch))))

(ert-deftest playlist-test-entries-play-after-the-end ()
  "Once the last entry has played to its end (where libmpv pauses), <
and RET in the playlist buffer play the entry they go to."
  (let ((dir (playlist-test-directory "ended" '("a.mkv" "b.mkv" "c.mkv"))))
    (media-with-video (buffer session dir)
      (should (media-wait-loads session 1))
      (let ((loads 1))
       (pcase-dolist (`(,go ,entry)
                     `((,(lambda () (media-key "<")) 1)
                       (,(lambda () (media-key "P")
                           (with-current-buffer (window-buffer (selected-window))
                             (goto-char (point-min))
                             (vopa-video-mpv-playlist-play)))
                        0)))
        (ert-info ((format "to entry %d" entry))
          (vopa-video-mpv--run "playlist-play-index" "2")
          (should (media-wait-loads session (cl-incf loads)))
          (vopa-video-mpv-goto "100%")
          (should (vopa-test-wait (lambda () (media-get session "eof-reached" 'bool))))
          (should (vopa-test-wait (lambda () (vopa-video-mpv--at-end-p session))))
          (funcall go)
          (should (media-wait-loads session (cl-incf loads)))
          (should (eql (media-get session "playlist-pos" 'int) entry))
          (should (vopa-test-wait (lambda () (> (or (media-get session "time-pos" 'float) 0) 0.3))))
          (should-not (media-get session "pause" 'bool))))))))

(defconst playlist-test-early-keys
  '(("early3" ("1.mkv" "2.mkv" "3.mkv") (">" ">" "<") 2)
    ;; Its first file starts before its second entry is appended.
    ("early2" ("1.mkv" "2.mkv") (">") 2))
  "(DIRECTORY FILES KEYS ENTRY): KEYS pressed the moment FILES play go to ENTRY.")

(ert-deftest playlist-test-keys-before-the-first-file-starts-are-kept ()
  "`>' and `<' pressed the moment a playlist is given are not lost.
libmpv drops a playlist command that reaches it before its first file
starts, a moment that comes sooner or later: a few rounds."
  (pcase-dolist (`(,name ,files ,keys ,entry) playlist-test-early-keys)
    (let ((dir (playlist-test-directory name files))
          (shown (format " %d/%d" entry (length files))))
      (dotimes (round 4)
        (ert-info ((format "%s, round %d" name round))
          (media-with-video (buffer session dir)
            (mapc #'media-key keys)
            ;; The position shown follows libmpv's playlist at once, the
            ;; session's path once the entry starts to load.
            (should (vopa-test-wait
                     (lambda ()
                       (and (equal vopa-video-mpv--playlist-position shown)
                            (equal (vopa-video-mpv--session-path session)
                                   (expand-file-name (nth (1- entry) files) dir))))))
            (sit-for 0.3)
            (should (equal vopa-video-mpv--playlist-position shown))))))))

(ert-deftest playlist-test-a-key-while-the-last-one-leaves ()
  "A second key pressed before the first one's file has loaded counts
from where the first one went: `<' comes back, `>' at the last entry
says so."
  (let ((dir (playlist-test-directory "again" '("1.mkv" "2.mkv"))))
    (pcase-dolist (`(,second ,shown ,said) '(("<" " 1/2" nil) (">" " 2/2" "Last entry")))
      (ert-info ((concat "> then " second))
        (media-with-video (buffer session dir)
          (should (media-wait-loaded session))
          (let ((messages (with-current-buffer (messages-buffer) (point-max))))
            (media-key ">")
            (condition-case err (media-key second)
              (user-error (message "%s" (cadr err))))
            (should (vopa-test-wait (lambda () (equal (media-get session "playlist-pos" 'int)
                                                      (if (equal shown " 1/2") 0 1)))))
            (should (vopa-test-wait (lambda () (equal vopa-video-mpv--playlist-position shown))))
            (when said
              (should (vopa-test-wait
                       (lambda () (with-current-buffer (messages-buffer)
                                    (save-excursion (goto-char messages)
                                                    (search-forward said nil t)))))))))))))

(ert-deftest playlist-test-single-file-shows-no-position ()
  (media-with-video (buffer session (media-clip "single.mkv"))
    (should (media-wait-loaded session))
    (sit-for 0.1)
    (should (equal vopa-video-mpv--playlist-position ""))))

(ert-deftest playlist-test-empty-directory-is-refused ()
  (let ((dir (playlist-test-directory "empty" '("notes.txt"))))
    (should (string-match-p "No video files in"
                            (cadr (should-error (vopa-video-mpv-play dir) :type 'user-error))))))

(ert-deftest playlist-test-buffer-plays-removes-and-appends ()
  (let* ((dir (playlist-test-directory "list" '("1.mkv" "2.mkv" "3.mkv")))
         (extra (media-clip "extra/4.mkv")))
    (media-with-video (buffer session dir)
      (should (equal (playlist-test-position session " 1/3") " 1/3"))
      ;; libmpv drops a playlist command sent before its first file started.
      (should (media-wait-loaded session))
      (media-key "P")
      (with-current-buffer (vopa-video-mpv--playlist-buffer session)
        (should (derived-mode-p 'vopa-video-mpv-playlist-mode))
        (should (equal (playlist-test-rows) '(("▶" "1" "1.mkv") (" " "2" "2.mkv") (" " "3" "3.mkv"))))
        ;; RET on the third entry plays it.
        (goto-char (point-min))
        (forward-line 2)
        (call-interactively (key-binding (kbd "RET")))
        (should (vopa-test-wait (lambda () (equal (media-get session "playlist-pos" 'int) 2))))
        (should (vopa-test-wait (lambda () (equal (playlist-test-rows)
                                                  '((" " "1" "1.mkv") (" " "2" "2.mkv") ("▶" "3" "3.mkv"))))))
        ;; The count follows the events too, which may come after the rows'.
        (should (vopa-test-wait (lambda () (equal (buffer-local-value 'vopa-video-mpv--playlist-position buffer) " 3/3"))))
        ;; d on the first removes it.
        (goto-char (point-min))
        (call-interactively (key-binding (kbd "d")))
        ;; The list follows libmpv's events, which may come a moment later.
        (should (vopa-test-wait (lambda () (equal (playlist-test-rows) '((" " "1" "2.mkv") ("▶" "2" "3.mkv"))))))
        (should (vopa-test-wait (lambda () (equal (buffer-local-value 'vopa-video-mpv--playlist-position buffer) " 2/2"))))
        ;; a appends.
        (vopa-video-mpv-playlist-append (list extra))
        (should (vopa-test-wait (lambda () (equal (playlist-test-rows)
                                                  '((" " "1" "2.mkv") ("▶" "2" "3.mkv") (" " "3" "4.mkv"))))))
        (should (vopa-test-wait (lambda () (equal (buffer-local-value 'vopa-video-mpv--playlist-position buffer) " 2/3"))))
        (should (eq (key-binding (kbd "a")) #'vopa-video-mpv-playlist-append))
        ;; g reads again what changed behind the buffer's back.
        (vopa-video-mpv--command session "playlist-remove" 2)
        (call-interactively (key-binding (kbd "g")))
        (should (vopa-test-wait (lambda () (equal (playlist-test-rows) '((" " "1" "2.mkv") ("▶" "2" "3.mkv"))))))
        (kill-buffer)))))

(ert-deftest playlist-test-names-follow-the-entry-playing ()
  "The video buffer and its playlist buffer are named after the entry
playing, and follow it; a video buffer the user renamed keeps that name."
  (let ((dir (playlist-test-directory "named" '("first.mkv" "second.mkv"))))
    (media-with-video (buffer session dir)
      (should (equal (buffer-name) "*video: first.mkv*"))
      (should (media-wait-loads session 1))
      (save-current-buffer (media-key "P"))
      (let ((list (vopa-video-mpv--playlist-buffer session)))
        (should (equal (buffer-name list) "*playlist: first.mkv*"))
        (media-key ">")
        (should (media-wait-loads session 2))
        (should (vopa-test-wait (lambda () (equal (buffer-name buffer) "*video: second.mkv*"))))
        (should (vopa-test-wait (lambda () (equal (buffer-name list) "*playlist: second.mkv*"))))
        (rename-buffer "my film")
        (media-key "<")
        (should (media-wait-loads session 3))
        (should (vopa-test-wait (lambda () (equal (buffer-name list) "*playlist: my film*"))))
        (should (equal (buffer-name buffer) "my film"))
        ;; Names of the user's keep, whatever they look like.
        (rename-buffer "*video: mine*")
        (with-current-buffer list (rename-buffer "my list"))
        (media-key ">")
        (should (media-wait-loads session 4))
        (should (vopa-test-wait (lambda () (equal (vopa-video-mpv--value session "playlist-pos") 1))))
        (vopa-video-mpv--playlist-changed session)
        (should (equal (buffer-name buffer) "*video: mine*"))
        (should (equal (buffer-name list) "my list"))))))

(ert-deftest playlist-test-removing-the-last-entry-stops ()
  "With its only entry removed, the video says it stopped, not that it plays.
A file appended then plays."
  (let ((next (media-clip "last/next.mkv")))
    (media-with-video (buffer session (media-clip "last/only.mkv"))
      (should (media-wait-loaded session))
      (media-key "P")
      (let ((list (vopa-video-mpv--playlist-buffer session)))
        (with-current-buffer list
          (goto-char (point-min))
          (call-interactively (key-binding (kbd "d")))
          ;; While the file still opens, the list follows libmpv's
          ;; events, which may come a refresh later.
          (should (vopa-test-wait (lambda () (null (playlist-test-rows))))))
        ;; Back to the video, which the list may have taken the window of.
        (switch-to-buffer buffer)
        (should (vopa-test-wait (lambda () (string-prefix-p " Stopped " vopa-video-mpv--mode-line))))
        (with-current-buffer list
          (vopa-video-mpv-playlist-append (list next)))
        (should (vopa-test-wait (lambda () (equal (vopa-video-mpv--session-path session) next))))
        (should (vopa-test-wait (lambda () (string-prefix-p " Playing 00:" vopa-video-mpv--mode-line))))))))

(defconst playlist-test-endings
  `((kill ,(lambda (buffer) (kill-buffer buffer)))
    (quit ,(lambda (buffer)
             (select-window (get-buffer-window buffer))
             (media-key "q")))
    (other-mode ,(lambda (buffer) (with-current-buffer buffer (fundamental-mode)))))
  "Ways a video goes, each a function of its buffer.")

(ert-deftest playlist-test-buffer-goes-with-its-video ()
  "However its video goes, the playlist buffer goes too, and its window."
  (pcase-dolist (`(,name ,ending) playlist-test-endings)
    (ert-info ((symbol-name name))
      (let ((dir (playlist-test-directory "gone" '("1.mkv" "2.mkv"))))
        (delete-other-windows)
        (media-with-video (buffer session dir)
          (media-key "P")
          (let ((list (vopa-video-mpv--playlist-buffer session)))
            (should (get-buffer-window list))
            (should (= (length (window-list)) 2))
            (funcall ending buffer)
            (should-not (buffer-live-p list))
            (should (= (length (window-list)) 1))))))))

(ert-deftest playlist-test-closing-from-its-window-leaves-other-buffers-alone ()
  "A video killed or changed in mode from its list's window stays in its buffer.
Closing that window selects the one the list came from, which shows
another buffer by now: the hooks after the video's, and the new mode,
are still the video's."
  (let ((other (get-buffer-create "playlist-test-other")))
    (dolist (name '(kill other-mode))
      (ert-info ((symbol-name name))
        (let ((dir (playlist-test-directory "gone" '("1.mkv" "2.mkv")))
              (seen nil))
          (with-current-buffer other
            (text-mode)
            (setq-local playlist-test-mark t))
          (delete-other-windows)
          (media-with-video (buffer session dir)
            (media-key "P")
            (let ((list (vopa-video-mpv--playlist-buffer session)))
              (set-window-buffer (get-buffer-window buffer) other)
              (select-window (get-buffer-window list))
              (with-current-buffer buffer
                (dolist (hook '(kill-buffer-hook change-major-mode-hook))
                  (add-hook hook (lambda () (setq seen (current-buffer))) 90 t)))
              (funcall (cadr (assq name playlist-test-endings)) buffer)
              (should-not (buffer-live-p list))
              (should (eq seen buffer))
              (should (buffer-local-value 'playlist-test-mark other))
              (should (eq (buffer-local-value 'major-mode other) 'text-mode)))))))
    (kill-buffer other)))

;;;; Dired

(ert-deftest playlist-test-dired-plays-marked-files-or-the-one-at-point ()
  (let* ((dir (playlist-test-directory "dired" '("1.mkv" "2.mkv" "3.mkv")))
         (dired (dired-noselect dir)))
    (unwind-protect
        (with-current-buffer dired
          (vopa-video-mpv-dired-mode)
          (should (eq (key-binding (kbd "V")) #'vopa-video-mpv-dired-play))
          (dired-goto-file (expand-file-name "2.mkv" dir))
          (let ((buffer (call-interactively #'vopa-video-mpv-dired-play)))
            (unwind-protect
                (should (equal (playlist-test-files (buffer-local-value 'vopa-video-mpv--current buffer))
                               (list (expand-file-name "2.mkv" dir))))
              (kill-buffer buffer)))
          (set-buffer dired)
          (dired-goto-file (expand-file-name "1.mkv" dir))
          (dired-mark 1)
          (dired-goto-file (expand-file-name "3.mkv" dir))
          (dired-mark 1)
          (let ((buffer (call-interactively #'vopa-video-mpv-dired-play)))
            (unwind-protect
                (should (equal (playlist-test-files (buffer-local-value 'vopa-video-mpv--current buffer))
                               (mapcar (lambda (name) (expand-file-name name dir)) '("1.mkv" "3.mkv"))))
              (kill-buffer buffer))))
      (kill-buffer dired))))

(ert-deftest playlist-test-play-offers-the-file-at-point-in-dired ()
  "M-x vopa-video-mpv-play names the file at point as its default; RET plays it."
  (let* ((dir (playlist-test-directory "offer" '("1.mkv" "2.mkv")))
         (dired (dired-noselect dir))
         (prompts nil)
         (record (lambda () (push (minibuffer-prompt) prompts))))
    (unwind-protect
        (progn
          (switch-to-buffer dired)
          (dired-goto-file (expand-file-name "2.mkv" dir))
          (add-hook 'minibuffer-setup-hook record)
          (execute-kbd-macro (kbd "M-x vopa-video-mpv-play RET RET"))
          (should (equal (car prompts) "Play video file or directory (default 2.mkv): "))
          (should vopa-video-mpv--current)
          (should (equal (playlist-test-files vopa-video-mpv--current)
                         (list (expand-file-name "2.mkv" dir))))
          (kill-buffer))
      (remove-hook 'minibuffer-setup-hook record)
      (kill-buffer dired))))

(ert-deftest playlist-test-loading-binds-nothing-in-dired ()
  (should-not (where-is-internal #'vopa-video-mpv-dired-play dired-mode-map)))

;;;; find-file

(ert-deftest playlist-test-find-file-mode-plays-without-reading-the-file ()
  (let ((video (media-clip "find/clip.mkv"))
        (text (media-file "find/notes.txt" "notes\n"))
        ;; .ts and .mts name TypeScript sources as well as MPEG transport streams.
        (sources (list (media-file "find/app.ts" "export const a = 1;\n")
                       (media-file "find/lib.mts" "export const b = 2;\n")))
        (read nil))
    (cl-flet ((record (file &rest _) (push (expand-file-name file) read)))
      (advice-add 'insert-file-contents :before #'record)
      (unwind-protect
          (progn
            (vopa-video-mpv-find-file-mode 1)
            (find-file video)
            (should vopa-video-mpv--current)
            (should (equal (vopa-video-mpv--session-source vopa-video-mpv--current) video))
            (should (eq (window-buffer) (current-buffer)))
            (should-not (find-buffer-visiting video))
            (should-not (member video read))
            ;; Found again, the file gives the same video buffer.
            (let ((buffer (current-buffer)))
              (switch-to-buffer "*scratch*")
              (should (eq (find-file video) buffer)))
            (kill-buffer)
            ;; Other files, and literal visits, are visited as ever.
            (dolist (file (cons text sources))
              (find-file file)
              (should (equal buffer-file-name file))
              (kill-buffer))
            (find-file-literally video)
            (should (equal buffer-file-name video))
            (should-not vopa-video-mpv--current)
            (kill-buffer)
            (vopa-video-mpv-find-file-mode -1)
            (should-not (advice-member-p #'vopa-video-mpv--find-file-noselect 'find-file-noselect)))
        (vopa-video-mpv-find-file-mode -1)
        (advice-remove 'insert-file-contents #'record)))))

;;;; Autoloads

(ert-deftest playlist-test-autoloads-load-the-package-once ()
  "Generated autoloads reach every entry point; the first one loads the package.
The autoloads file sits beside the package's files, as package.el puts it."
  (let* ((lisp (make-temp-file (expand-file-name "autoloads-" media-scratch) t))
         (loaddefs (expand-file-name "vopa-video-mpv-autoloads.el" lisp))
         (result
          (progn
            (dolist (file (vopa-test-package-files))
              (copy-file file (expand-file-name (file-name-nondirectory file) lisp)))
            (vopa-test-emacs
           '("LD_PRELOAD")
           `(progn
              (add-to-list 'load-path ,lisp)
              (require 'autoload)
              (make-directory-autoloads ,lisp ,loaddefs)
              (load ,loaddefs nil t)
              (let ((loads nil))
                (add-hook 'after-load-functions
                          (lambda (file) (push (file-name-base file) loads)))
                (prin1 (list (featurep 'vopa-video-mpv)
                             (mapcar (lambda (f) (and (autoloadp (symbol-function f))
                                                      (nth 1 (symbol-function f))))
                                     '(vopa-video-mpv-play vopa-video-mpv-play-test-pattern
                                       vopa-video-mpv-build-module vopa-video-mpv-dired-play
                                       vopa-video-mpv-dired-mode vopa-video-mpv-find-file-mode))
                             (progn (vopa-video-mpv-find-file-mode 1)
                                    (and (advice-member-p 'vopa-video-mpv--find-file-noselect
                                                          'find-file-noselect)
                                         t))
                             (cl-count "vopa-video-mpv-files" loads :test #'equal)
                             (featurep 'vopa-video-mpv-menu)))))))))
    (should (equal result '(0 . (nil ("vopa-video-mpv" "vopa-video-mpv" "vopa-video-mpv"
                                      "vopa-video-mpv" "vopa-video-mpv" "vopa-video-mpv")
                                     t 1 t))))))

(provide 'playlist-test)
;;; playlist-test.el ends here
