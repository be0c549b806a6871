;;; module-test.el --- Function table, argument rules, live-player test  -*- lexical-binding: t; -*-

;;; Code:

(require 'vopa-test-helpers)

(defconst module-test-table
  '((vopa-video-mpv--native-available-p 0 . 1)
    (vopa-video-mpv--native-version 0 . 0)
    (vopa-video-mpv--native-preload 0 . 0)
    (vopa-video-mpv--native-module-version 0 . 0)
    (vopa-video-mpv--native-create 0 . 1)
    (vopa-video-mpv--native-gpu-available-p 0 . 0)
    (vopa-video-mpv--native-create-gpu 0 . 1)
    (vopa-video-mpv--native-gpu-configure 12 . 13)
    (vopa-video-mpv--native-gpu-redraw 1 . 1)
    (vopa-video-mpv--native-gpu-place-failed-p 1 . 1)
    (vopa-video-mpv--native-gpu-frame-count 1 . 1)
    (vopa-video-mpv--native-gpu-snapshot-tiff-file 4 . 4)
    (vopa-video-mpv--native-destroy 1 . 1)
    (vopa-video-mpv--native-teardowns-pending 0 . 0)
    (vopa-video-mpv--native-command 2 . 2)
    (vopa-video-mpv--native-command-async 3 . 3)
    (vopa-video-mpv--native-set-property 3 . 3)
    (vopa-video-mpv--native-get-property 2 . 3)
    (vopa-video-mpv--native-poll-events 1 . 1)
    (vopa-video-mpv--native-frame-ready-p 1 . 1)
    (vopa-video-mpv--native-render-ppm 3 . 3)
    (vopa-video-mpv--native-render-tiff 3 . 3)
    (vopa-video-mpv--native-render-tiff-file 4 . 4)
    (vopa-video-mpv--native-async-start 4 . 5)
    (vopa-video-mpv--native-async-resize 3 . 4)
    (vopa-video-mpv--native-async-take 1 . 1)
    (vopa-video-mpv--native-async-free-buffers 1 . 1)
    (vopa-video-mpv--native-render-canvas 4 . 4)
    (vopa-video-mpv--native-render-raw 4 . 4)
    (vopa-video-mpv--native-cell-lines 5 . 8)
    (vopa-video-mpv--native-cell-paint 2 . 2)
    (vopa-video-mpv--native-render-cells 5 . 10)
    (vopa-video-mpv--native-observe-property 2 . 3)
    (vopa-video-mpv--native-quiet-sound-libraries 0 . 0))
  "Every Lisp function of the module, in registration order, with its arity.")

(ert-deftest module-test-registers-the-table-in-order ()
  "Loading registers exactly these functions, in this order, with these arities."
  (let ((result
         (vopa-test-emacs
          nil
          `(let (seen)
             (advice-add 'defalias :before
                         (lambda (sym &rest _)
                           (when (string-prefix-p "vopa-video-mpv--native-" (symbol-name sym))
                             (push sym seen))))
             (module-load ,vopa-test-module)
             (prin1 (mapcar (lambda (s) (cons s (func-arity s))) (nreverse seen)))))))
    (should (equal (car result) 0))
    (should (equal (mapcar #'car (cdr result)) (mapcar #'car module-test-table)))
    (should (equal (cdr result) module-test-table))))

(ert-deftest module-test-arity-is-enforced-by-emacs ()
  (vopa-test-load-module)
  (should-error (vopa-video-mpv--native-destroy) :type 'wrong-number-of-arguments)
  (should-error (funcall #'vopa-video-mpv--native-version 1) :type 'wrong-number-of-arguments)
  (should-error (funcall #'vopa-video-mpv--native-get-property nil "x" nil nil)
                :type 'wrong-number-of-arguments))

(ert-deftest module-test-version-of-real-libmpv ()
  (vopa-test-load-module)
  (should (vopa-video-mpv--native-available-p))
  (let ((version (vopa-video-mpv--native-version)))
    (should (integerp version))
    (should (> version 0))
    ;; libmpv 0.35 speaks client API 2.x.
    (should (= (/ version 65536) 2))))

(ert-deftest module-test-preload-then-load ()
  "libmpv loading on its own thread is waited for, and loaded once.
In an Emacs of its own, where nothing loaded libmpv before."
  (let ((result
         (vopa-test-emacs
          nil
          `(progn
             (module-load ,vopa-test-module)
             (let* ((started (vopa-video-mpv--native-preload))
                    (available (vopa-video-mpv--native-available-p))
                    (version (vopa-video-mpv--native-version))
                    (again (vopa-video-mpv--native-preload))
                    (files nil))
               (with-temp-buffer
                 ;; insert-file-contents reads 16 kB of a /proc file at most.
                 (call-process "cat" nil t nil (format "/proc/%d/maps" (emacs-pid)))
                 (goto-char (point-min))
                 (while (re-search-forward " \\(/[^ \n]*/libmpv\\.so[^ \n]*\\)$" nil t)
                   (unless (member (match-string 1) files)
                     (push (match-string 1) files))))
               (prin1 (list started available (integerp version) again (length files))))))))
    (should (equal result '(0 t t t t 1)))))

(ert-deftest module-test-optional-and-string-arguments ()
  (vopa-test-load-module)
  ;; nil is the same as leaving an optional argument out.
  (should (eq (vopa-video-mpv--native-available-p nil) t))
  ;; Once loaded, any path answers t: an empty string is a valid string.
  (should (eq (vopa-video-mpv--native-available-p "") t))
  (should (eq (vopa-video-mpv--native-available-p "/no/such/libmpv.so") t))
  (should (eq (vopa-video-mpv--native-available-p "é/ü") t))
  ;; A number where a string is read: Emacs's own wrong-type error.
  (should-error (vopa-video-mpv--native-available-p 42) :type 'wrong-type-argument))

(defconst module-test-player-functions
  ;; (FUNCTION EXTRA-ARGS FAILURE-VALUE)
  '((vopa-video-mpv--native-gpu-configure (0 0 0 0 0 0 0 0 0 0 0) nil)
    (vopa-video-mpv--native-gpu-redraw () nil)
    (vopa-video-mpv--native-gpu-place-failed-p () nil)
    (vopa-video-mpv--native-gpu-frame-count () 0)
    (vopa-video-mpv--native-gpu-snapshot-tiff-file ("/tmp/x.tif" 4 4) nil)
    (vopa-video-mpv--native-command (("get_version")) (-3 . "uninitialized"))
    (vopa-video-mpv--native-command-async (1 ("get_version")) (-3 . "uninitialized"))
    (vopa-video-mpv--native-set-property ("pause" t) nil)
    (vopa-video-mpv--native-get-property ("pause") nil)
    (vopa-video-mpv--native-poll-events () nil)
    (vopa-video-mpv--native-frame-ready-p () nil)
    (vopa-video-mpv--native-render-ppm (16 16) nil)
    (vopa-video-mpv--native-render-tiff (16 16) nil)
    (vopa-video-mpv--native-render-tiff-file ("/tmp/vopa-never.tif" 16 16) nil)
    (vopa-video-mpv--native-async-start ("/tmp/vopa-never" 16 16) nil)
    (vopa-video-mpv--native-async-resize (16 16) nil)
    (vopa-video-mpv--native-async-take () nil)
    (vopa-video-mpv--native-async-free-buffers () nil)
    (vopa-video-mpv--native-render-raw (16 16 gray) nil)
    (vopa-video-mpv--native-render-cells (16 16 nil nil) nil)
    (vopa-video-mpv--native-observe-property ("pause" bool) nil))
  "Per-player functions, arguments after PLAYER, and their failure value.")

(ert-deftest module-test-destroyed-player-gives-failure-values ()
  (vopa-test-load-module)
  (let ((player (vopa-test-create)))
    (should player)
    (should (eq (vopa-video-mpv--native-destroy player) t))
    (should (eq (vopa-video-mpv--native-destroy player) t))
    (dolist (row module-test-player-functions)
      (should (equal (list (car row) (apply (car row) player (nth 1 row)))
                     (list (car row) (nth 2 row)))))
    (should-not (file-exists-p "/tmp/vopa-never.tif"))
    (should (eq (vopa-video-mpv--native-render-canvas player 1 2 3) nil))))

(ert-deftest module-test-wrong-types-for-a-player ()
  "Numbers, strings and other modules' user pointers are never taken for players."
  (vopa-test-load-module)
  (dolist (bad (list 42 "player" 'player))
    (dolist (row module-test-player-functions)
      (should (equal (list (car row) bad
                           (car (should-error (apply (car row) bad (nth 1 row))
                                              :type 'wrong-type-argument)))
                     (list (car row) bad 'wrong-type-argument))))
    (should-error (vopa-video-mpv--native-destroy bad) :type 'wrong-type-argument))
  (module-load (getenv "VOPA_TEST_FOREIGN_MODULE"))
  (let ((foreign (vopa-test-foreign-user-ptr)))
    (dolist (row module-test-player-functions)
      (should (equal (list (car row) (apply (car row) foreign (nth 1 row)))
                     (list (car row) (nth 2 row)))))
    (should (eq (vopa-video-mpv--native-destroy foreign) t)))
  (should-not (vopa-test-leak-check)))

(defun module-test-symbols (module)
  "The symbol table of the module file MODULE, as nm prints it."
  (with-temp-buffer
    (should (eql 0 (call-process "nm" nil t nil "-C" module)))
    (buffer-string)))

(ert-deftest module-test-shipped-module-counts-no-allocations ()
  "The allocation counters of the failure injection are in test builds only."
  (let ((shipped (module-test-symbols (expand-file-name "vopa-video-mpv.so" vopa-test-build-dir)))
        (counters "g_alloc_count\\|g_fail_at"))
    (should (string-match-p "vopa_mpv_alloc" shipped))
    (should-not (string-match-p counters shipped))
    (when (fboundp 'vopa-video-mpv--test-fail-alloc-after)
      (should (string-match-p counters (module-test-symbols vopa-test-module))))))

(provide 'module-test)
;;; module-test.el ends here
