;;; loader-test.el --- Finding and opening libmpv at run time  -*- lexical-binding: t; -*-

;;; Commentary:
;; The loader keeps the first library it loads for the life of the process,
;; so every case runs in a fresh Emacs.  The fake libmpv answers a client
;; API version of 99.7, real libmpv 2.x; /proc/self/maps tells which file
;; is mapped.

;;; Code:

(require 'vopa-test-helpers)

(defconst loader-test-fake-version (logior (ash 99 16) 7))

(defun loader-test-mapped-p (regexp)
  "Form: non-nil when a file matching REGEXP is mapped into the process."
  `(with-temp-buffer
     (insert-file-contents "/proc/self/maps")
     (and (re-search-forward ,regexp nil t) t)))

(defun loader-test-run (env &rest forms)
  "Run FORMS in a fresh Emacs with ENV after loading the module; return their values."
  (let ((result (vopa-test-emacs
                 env `(progn (module-load ,vopa-test-module)
                             (prin1 (list ,@forms))))))
    (should (equal (car result) 0))
    (cdr result)))

(ert-deftest loader-test-library-lacking-a-symbol-is-closed-and-search-goes-on ()
  (should (equal (loader-test-run
                  (list (concat "VOPA_VIDEO_MPV_LIBRARY=" (vopa-test-fake-library)))
                  `(vopa-video-mpv--native-available-p
                    ,(vopa-test-fake-library "libfake-mpv-incomplete.so"))
                  '(vopa-video-mpv--native-version)
                  (loader-test-mapped-p "libfake-mpv-incomplete")
                  (loader-test-mapped-p "libfake-mpv\\.so"))
                 (list t loader-test-fake-version nil t))))

(ert-deftest loader-test-search-order ()
  "Explicit path, then the environment variable, then the usual names."
  (let ((fake (vopa-test-fake-library)))
    (pcase-dolist (`(,env ,path ,expected)
                   `((("VOPA_VIDEO_MPV_LIBRARY=") nil real)
                     (("VOPA_VIDEO_MPV_LIBRARY=/no/such/libmpv.so") nil real)
                     ((,(concat "VOPA_VIDEO_MPV_LIBRARY=" fake)) nil fake)
                     (("VOPA_VIDEO_MPV_LIBRARY=") ,fake fake)
                     ((,(concat "VOPA_VIDEO_MPV_LIBRARY=" fake)) "/no/such/libmpv.so" fake)))
      (let ((version (car (loader-test-run env `(progn (vopa-video-mpv--native-available-p ,path)
                                                       (vopa-video-mpv--native-version))))))
        (should (equal (list env path (if (eql version loader-test-fake-version) 'fake
                                        (and (integerp version) (= (/ version 65536) 2) 'real)))
                       (list env path expected)))))))

(ert-deftest loader-test-loaded-library-stays ()
  "Once loaded, any path answers t and changes nothing; a bad path type still searches."
  (should (equal (loader-test-run
                  '("VOPA_VIDEO_MPV_LIBRARY=")
                  '(condition-case err (vopa-video-mpv--native-available-p 42)
                     (wrong-type-argument (car err)))
                  '(/ (vopa-video-mpv--native-version) 65536)
                  `(vopa-video-mpv--native-available-p ,(vopa-test-fake-library))
                  '(vopa-video-mpv--native-available-p "/no/such/file")
                  '(/ (vopa-video-mpv--native-version) 65536))
                 '(wrong-type-argument 2 t t 2))))

(defun loader-test-module-in-dir-of-length (root length)
  "Copy the module into a new directory under ROOT whose path is LENGTH long."
  (let ((dir (directory-file-name root)))
    ;; Path components stay below NAME_MAX.
    (while (< (length dir) length)
      (setq dir (concat dir "/" (make-string (min 200 (- length (length dir) 1)) ?d))))
    (should (= (length dir) length))
    (make-directory dir t)
    (copy-file vopa-test-module (expand-file-name "vopa-video-mpv.so" dir))
    dir))

(ert-deftest loader-test-siblings-and-their-path-lengths ()
  "Both siblings fit below 1024 bytes, then only the shorter name, then neither."
  (let ((root (make-temp-file "vopa-loader" t)))
    (unwind-protect
        (pcase-dolist (`(,length ,expected) '((1010 "libmpv.so.2") (1011 "libmpv.so")
                                              (1012 "libmpv.so") (1013 real)))
          (let* ((dir (loader-test-module-in-dir-of-length
                       (make-temp-file (expand-file-name "c" root) t)
                       length))
                 (module (expand-file-name "vopa-video-mpv.so" dir)))
            (copy-file (vopa-test-fake-library) (expand-file-name "libmpv.so.2" dir))
            (copy-file (vopa-test-fake-library) (expand-file-name "libmpv.so" dir))
            (let* ((result (vopa-test-emacs
                            '("VOPA_VIDEO_MPV_LIBRARY=")
                            `(progn (module-load ,module)
                                    (prin1 (list (vopa-video-mpv--native-version)
                                                 ,(loader-test-mapped-p
                                                   (concat (regexp-quote dir) "/libmpv\\.so\\.2$"))
                                                 ,(loader-test-mapped-p
                                                   (concat (regexp-quote dir) "/libmpv\\.so$")))))))
                   (values (cdr result))
                   (seen (cond ((nth 1 values) "libmpv.so.2")
                               ((nth 2 values) "libmpv.so")
                               ((and (integerp (car values)) (= (/ (car values) 65536) 2)) 'real))))
              (should (equal (list length seen) (list length expected))))))
      (delete-directory root t))))

(defun loader-test-can-hide-libmpv ()
  "Non-nil when a private mount namespace can hide the system's libmpv."
  (and (executable-find "unshare")
       (eql 0 (call-process "unshare" nil nil nil "--mount" "--propagation" "private"
                            "true"))))

(ert-deftest loader-test-failed-search-is-retried ()
  "With no libmpv anywhere every call answers nil; a library that appears later is found."
  (skip-unless (loader-test-can-hide-libmpv))
  (let* ((dir (make-temp-file "vopa-loader" t))
         (module (expand-file-name "vopa-video-mpv.so" dir))
         (sibling (expand-file-name "libmpv.so.2" dir))
         (real (file-truename "/usr/lib/x86_64-linux-gnu/libmpv.so.2"))
         (form `(progn
                  (module-load ,module)
                  (let ((before (list (vopa-video-mpv--native-available-p)
                                      (vopa-video-mpv--native-version)
                                      (vopa-video-mpv--native-create '(("ao" . "null"))))))
                    (copy-file ,(vopa-test-fake-library) ,sibling)
                    (prin1 (append before (list (vopa-video-mpv--native-available-p)
                                                (vopa-video-mpv--native-version))))))))
    (unwind-protect
        (progn
          (copy-file vopa-test-module module)
          (with-temp-buffer
            (let ((process-environment (cons "VOPA_VIDEO_MPV_LIBRARY=" process-environment)))
              (should (eql 0 (call-process
                              "unshare" nil t nil "--mount" "--propagation" "private" "sh" "-c"
                              (format "mount --bind /dev/null %s && exec %s --batch -Q --module-assertions --eval %s"
                                      (shell-quote-argument real)
                                      (shell-quote-argument (expand-file-name invocation-name invocation-directory))
                                      (shell-quote-argument (prin1-to-string form)))))))
            (should (equal (car (read-from-string (buffer-string)))
                           (list nil nil nil t loader-test-fake-version)))))
      (delete-directory dir t))))

;; Quitting Emacs while the preload thread is inside dlopen: exit ran the
;; destructors of loaded libraries beside the constructors of loading ones,
;; and both wait for the dynamic loader's lock (one exit in five hung for
;; good, in parallel runs under ASan).  Many Emacsen, each quitting a
;; little later into the load.
(ert-deftest loader-test-quitting-while-libmpv-preloads-exits ()
  (let* ((count 16)
         (processes
          (cl-loop for i below count
                   collect (make-process
                            :name "preload-exit" :buffer nil :noquery t :connection-type 'pipe
                            :command (list (expand-file-name invocation-name invocation-directory)
                                           "--batch" "-Q" "--eval"
                                           (prin1-to-string
                                            `(progn (module-load ,vopa-test-module)
                                                    (vopa-video-mpv--native-preload)
                                                    (sleep-for ,(* i 0.015))
                                                    (kill-emacs 0)))))))
         (done (lambda () (cl-notany #'process-live-p processes))))
    (unwind-protect
        (progn
          ;; A hang is what is tested for: the wait is generous.
          (vopa-test-wait done 30)
          (should (equal (mapcar #'process-exit-status processes) (make-list count 0))))
      (dolist (process processes)
        (when (process-live-p process)
          (kill-process process))))))

;; A load that never ends (a library's constructor stuck) holds the exit
;; only for a while: Emacs leaves with the status it was given.
(ert-deftest loader-test-quitting-while-a-load-never-ends-exits ()
  (let ((marker (make-temp-name (expand-file-name "loader-test-loading" temporary-file-directory))))
    (unwind-protect
        (let ((process-environment
               (append (list (concat "VOPA_VIDEO_MPV_LIBRARY=" (vopa-test-fake-library))
                             (concat "VOPA_FAKE_MPV_LOAD_HANGS=" marker))
                       process-environment)))
          (with-temp-buffer
            (should (equal (list (call-process
                                  "timeout" nil t nil "-k" "5" "60"
                                  (expand-file-name invocation-name invocation-directory)
                                  "--batch" "-Q" "--eval"
                                  (prin1-to-string
                                   `(progn (module-load ,vopa-test-module)
                                           (vopa-video-mpv--native-preload)
                                           (while (not (file-exists-p ,marker))
                                             (sleep-for 0.01))
                                           (princ "loading")
                                           (kill-emacs 3))))
                                 (buffer-string))
                           '(3 "loading")))))
      (when (file-exists-p marker)
        (delete-file marker)))))

(provide 'loader-test)
;;; loader-test.el ends here
