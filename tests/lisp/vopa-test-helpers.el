;;; vopa-test-helpers.el --- Shared helpers for the module's ERT suites  -*- lexical-binding: t; -*-

;;; Commentary:
;; Loaded by every tests/lisp/*-test.el.  The CTest driver passes the
;; built module and the fake libmpv directory in the environment.

;;; Code:

(require 'ert)
(require 'cl-lib)

(defconst vopa-test-module (getenv "VOPA_TEST_MODULE")
  "The freshly built module file.")

(defconst vopa-test-fake-dir (getenv "VOPA_TEST_FAKE_DIR")
  "Directory holding the fake libmpv libraries.")

(defconst vopa-test-source-dir (getenv "VOPA_TEST_SOURCE_DIR"))
(defconst vopa-test-build-dir (getenv "VOPA_TEST_BUILD_DIR"))

(defconst vopa-test-sanitized
  (not (member (or (getenv "VOPA_TEST_SANITIZE") "") '("")))
  "Non-nil in a sanitizer build, where everything runs slower.")

(defun vopa-test-fake-library (&optional name)
  "Path of the fake libmpv NAME (default \"libfake-mpv.so\")."
  (expand-file-name (or name "libfake-mpv.so") vopa-test-fake-dir))

(defun vopa-test-load-module ()
  "Load the module under test once."
  (unless (fboundp 'vopa-video-mpv--native-version)
    (module-load vopa-test-module)))

(defconst vopa-test-pattern "av://lavfi:testsrc=size=320x240:rate=30"
  "A libmpv source that needs no media file.")

;; Every test plays its file from the start: a position saved when an
;; earlier test killed its video must not move the next.  The resume test
;; turns it on, with a directory of its own.
(defvar vopa-video-mpv-resume)
(setq vopa-video-mpv-resume nil)

(defconst vopa-test-options '(("ao" . "null"))
  "Options every test player gets: no sound device.")

(defun vopa-test-create (&rest options)
  "Make a software player with `vopa-test-options' and OPTIONS (an alist)."
  (vopa-video-mpv--native-create (append vopa-test-options (car options))))

(defmacro vopa-test-with-player (binding &rest body)
  "Bind (VAR OPTIONS) to a new player for BODY, destroyed afterwards."
  (declare (indent 1))
  (let ((var (car binding)))
    `(let ((,var (vopa-test-create ,(cadr binding))))
       (unwind-protect (progn (should ,var) ,@body)
         (when ,var (vopa-video-mpv--native-destroy ,var))))))

(defun vopa-test-wait (predicate &optional seconds)
  "Call PREDICATE every 10 ms until it returns non-nil or SECONDS pass.
Return its last value."
  (let ((deadline (+ (float-time) (* (or seconds 10) (if vopa-test-sanitized 3 1))))
        value)
    (while (and (not (setq value (funcall predicate)))
                (< (float-time) deadline))
      (sleep-for 0.01))
    value))

(defun vopa-test-reaped ()
  "Wait until no destroyed player's libmpv instance is still ending.
Those end off Emacs's thread, after the destroy has returned."
  (vopa-test-wait (lambda () (eql (vopa-video-mpv--native-teardowns-pending) 0)) 20))

(defun vopa-test-wait-event (player name &optional seconds)
  "Poll PLAYER's events until one named NAME arrives; return its form.
Events seen on the way are collected in `vopa-test-seen-events'."
  (let (found)
    (vopa-test-wait
     (lambda ()
       (dolist (event (vopa-video-mpv--native-poll-events player))
         (push event vopa-test-seen-events)
         (when (and (not found) (eq (plist-get event :event) name))
           (setq found event)))
       found)
     seconds)
    found))

(defvar vopa-test-seen-events nil
  "Events collected by `vopa-test-wait-event', newest first.")

(defun vopa-test-thread-count ()
  "Number of threads of this Emacs process."
  (length (directory-files "/proc/self/task" nil "\\`[0-9]+\\'")))

(defun vopa-test-rss-kb ()
  "Resident memory of this process in kB."
  (with-temp-buffer
    (insert-file-contents "/proc/self/status")
    (re-search-forward "^VmRSS:[ \t]+\\([0-9]+\\)")
    (string-to-number (match-string 1))))

(defun vopa-test-clean-resident-kb (file-regexp)
  "Resident kB of the file's own pages in this process's read-only mappings.
Only mappings of files whose names match FILE-REGEXP count; pages this
process wrote (relocations) do not."
  (let ((total 0) counted)
    (with-temp-buffer
      ;; insert-file-contents stops early on a long /proc file.
      (let ((process-environment (cons "LD_PRELOAD" process-environment)))
        (call-process "cat" nil t nil (format "/proc/%d/smaps" (emacs-pid))))
      (goto-char (point-min))
      (while (not (eobp))
        (cond ((looking-at "^[0-9a-f]+-[0-9a-f]+ \\([^ ]+\\) [^ ]+ [^ ]+ [^ ]+ +\\(.*\\)$")
               (setq counted (and (not (string-match-p "w" (match-string 1)))
                                  (string-match-p file-regexp (match-string 2)))))
              ((and counted (looking-at "^\\(Rss\\|Anonymous\\):[ \t]+\\([0-9]+\\)"))
               (setq total (funcall (if (equal (match-string 1) "Rss") #'+ #'-)
                                    total (string-to-number (match-string 2))))))
        (forward-line 1)))
    total))

(defun vopa-test-emacs (env form)
  "Evaluate FORM in a fresh batch Emacs with ENV added to its environment.
Return (STATUS . VALUE): VALUE is what FORM printed with `prin1', read back,
or the raw output when it cannot be read."
  (let ((process-environment (append env process-environment)))
    (with-temp-buffer
      (let ((status (call-process (expand-file-name invocation-name invocation-directory)
                                  nil '(t nil) nil "--batch" "-Q" "--module-assertions"
                                  "--eval" (prin1-to-string form))))
        (cons status
              (condition-case nil
                  (car (read-from-string (buffer-string)))
                (error (buffer-string))))))))

(defun vopa-test-package-files ()
  "The package's main file and the files of the package that it requires."
  (let ((main (expand-file-name "lisp/vopa-video-mpv.el" vopa-test-source-dir)))
    (cons main
          (with-temp-buffer
            (insert-file-contents main)
            (cl-loop while (re-search-forward "^(require '\\(vopa-video-mpv-[a-z-]+\\))" nil t)
                     collect (expand-file-name (concat (match-string 1) ".el")
                                               (file-name-directory main)))))))

(defun vopa-test-load-package (dir)
  "Byte-compile the package into DIR and load it from there.
Users run the package byte-compiled; so do the tests."
  (require 'bytecomp)
  (add-to-list 'load-path (expand-file-name "lisp" vopa-test-source-dir))
  (let ((files (vopa-test-package-files))
        (byte-compile-dest-file-function
         (lambda (source) (expand-file-name (concat (file-name-base source) ".elc") dir))))
    (dolist (file files)
      (unless (byte-compile-file file)
        (error "%s does not compile" file)))
    ;; Compiling loaded the sources; the compiled files take their place.
    (dolist (file files)
      (load (funcall byte-compile-dest-file-function file) nil t))))

(defun vopa-test-call (program &rest args)
  "Run PROGRAM with ARGS outside any sanitizer preload; return its output.
Signal an error when it fails."
  (let ((process-environment (cons "LD_PRELOAD" process-environment)))
    (with-temp-buffer
      (let ((status (apply #'call-process program nil t nil args)))
        (unless (eq status 0)
          (error "%s failed (%s): %s" program status (buffer-string)))
        (buffer-string)))))

(defun vopa-test-leak-check ()
  "Nil unless the sanitizer build's leak checker found module leaks."
  (and (fboundp 'vopa-video-mpv--test-leak-check)
       (eq (vopa-video-mpv--test-leak-check) t)))

(defconst vopa-test-server-script
  "import http.server, os, sys, time
class Handler(http.server.SimpleHTTPRequestHandler):
    def copyfile(self, source, target):
        while block := source.read(16384):
            target.write(block)
            target.flush()
            time.sleep(float(sys.argv[2]))
os.chdir(sys.argv[1])
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print('port', server.server_address[1], flush=True)
server.serve_forever()"
  "Python's http.server, sending 16 KiB blocks with a pause after each.
Like http.server itself, it answers no range requests: a client can
only read a file from its start.")

(defun vopa-test-serve (directory pause)
  "Serve DIRECTORY over HTTP, PAUSE seconds after each 16 KiB; return (PROCESS . PORT)."
  (let* ((process-environment (cons "LD_PRELOAD" process-environment))
         (process (start-process "http" (generate-new-buffer " *http*") "python3" "-c"
                                 vopa-test-server-script directory (number-to-string pause)))
         (port (vopa-test-wait
                (lambda ()
                  (accept-process-output process 0.05)
                  (with-current-buffer (process-buffer process)
                    (goto-char (point-min))
                    (and (re-search-forward "port \\([0-9]+\\)" nil t)
                         (string-to-number (match-string 1))))))))
    (should port)
    (cons process port)))

(provide 'vopa-test-helpers)
;;; vopa-test-helpers.el ends here
