;;; render-helpers.el --- Helpers for the software frame suites  -*- lexical-binding: t; -*-

;;; Commentary:
;; A paused player holding one frame, byte-level file and process helpers,
;; and small tmpfs mounts for the full-disk and read-only cases (root only;
;; callers skip when the mount is refused).

;;; Code:

(require 'vopa-test-helpers)

(defconst render-helpers-source "av://lavfi:testsrc=size=64x48:rate=30,format=rgb24"
  "A small source whose frames the software renderer draws exactly.")

(defun render-helpers-wait-frame (player)
  "Wait until PLAYER's frame-ready predicate answers t; return t or nil."
  (vopa-test-wait (lambda () (vopa-video-mpv--native-frame-ready-p player)) 20))

(defmacro render-helpers-with-frame (binding &rest body)
  "Bind (VAR [SOURCE]) to a paused player showing SOURCE's first frame, for BODY."
  (declare (indent 1))
  (let ((var (car binding)))
    `(vopa-test-with-player (,var '(("pause" . "yes")))
       (should (eql (vopa-video-mpv--native-command
                     ,var (list "loadfile" ,(or (cadr binding) 'render-helpers-source)))
                    0))
       (should (render-helpers-wait-frame ,var))
       ,@body)))

(defmacro render-helpers-with-temp-dir (var &rest body)
  "Bind VAR to a fresh directory (with a trailing slash) for BODY."
  (declare (indent 1))
  `(let ((,var (file-name-as-directory (make-temp-file "vopa-render" t))))
     (unwind-protect (progn ,@body)
       (delete-directory ,var t))))

(defun render-helpers-file-bytes (file)
  "FILE's contents as a unibyte string."
  (with-temp-buffer
    (set-buffer-multibyte nil)
    (insert-file-contents-literally file)
    (buffer-string)))

(defun render-helpers-write-bytes (bytes file)
  "Write the unibyte string BYTES to FILE as they are."
  (let ((coding-system-for-write 'binary))
    (write-region bytes nil file nil 'silent)))

(defun render-helpers-run (program &rest args)
  "Run PROGRAM with ARGS; return (STATUS STDOUT-BYTES STDERR-TEXT)."
  (let ((stderr (make-temp-file "vopa-stderr")))
    (unwind-protect
        (with-temp-buffer
          (set-buffer-multibyte nil)
          (let* ((coding-system-for-read 'binary)
                 (status (apply #'call-process program nil (list t stderr) nil args)))
            (list status (buffer-string)
                  (with-temp-buffer (insert-file-contents stderr) (buffer-string)))))
      (delete-file stderr))))

(defun render-helpers-tiffinfo-strip (file)
  "The pixel bytes libtiff decodes from FILE's strip 0, or its complaint."
  (pcase-let ((`(,status ,out ,err) (render-helpers-run "tiffinfo" "-d" file)))
    (if (or (not (eql status 0)) (not (equal err "")))
        (list 'tiffinfo status err)
      (let ((hex (substring out (string-match "Strip 0:" out))))
        (apply #'unibyte-string
               (mapcar (lambda (h) (string-to-number h 16))
                       (cddr (split-string hex))))))))

(defun render-helpers-gray-of (rgb)
  "Grey bytes of the RGB24 string RGB by the integer weights."
  (apply #'unibyte-string
         (cl-loop for i from 0 below (length rgb) by 3
                  collect (ash (+ (* 77 (aref rgb i))
                                  (* 150 (aref rgb (+ i 1)))
                                  (* 29 (aref rgb (+ i 2))))
                               -8))))

(defun render-helpers-mount-tmpfs (dir size)
  "Mount a tmpfs of SIZE (say \"64k\") on DIR; non-nil on success."
  (eql 0 (call-process "mount" nil nil nil "-t" "tmpfs" "-o" (concat "size=" size) "tmpfs" dir)))

(defun render-helpers-remount-read-only (dir)
  (eql 0 (call-process "mount" nil nil nil "-o" "remount,ro" dir)))

(defun render-helpers-umount (dir)
  (call-process "umount" nil nil nil "-l" dir))

(defmacro render-helpers-with-tmpfs (binding &rest body)
  "Bind (VAR SIZE) to a directory with a fresh tmpfs of SIZE, for BODY.
Skip the test when the mount is refused."
  (declare (indent 1))
  (let ((var (car binding)))
    `(render-helpers-with-temp-dir ,var
       (unless (render-helpers-mount-tmpfs ,var ,(cadr binding))
         (ert-skip "cannot mount a tmpfs here"))
       (unwind-protect (progn ,@body)
         (render-helpers-umount ,var)))))

(provide 'render-helpers)
;;; render-helpers.el ends here
