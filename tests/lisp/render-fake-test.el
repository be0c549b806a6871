;;; render-fake-test.el --- Software frames on the fake libmpv  -*- lexical-binding: t; -*-

;;; Commentary:
;; The fake draws a known picture (its fourth bytes 0xAA, its row padding
;; 0xEE), reports the parameters of each render, fails renders on demand and
;; announces frames when told, so exact bytes and exact calls can be shown.

;;; Code:

(require 'vopa-test-helpers)
(require 'control-helpers)
(require 'render-helpers)

(defun render-fake-test-rgb (w h n)
  "The fake's picture N at W x H as packed RGB bytes."
  (apply #'unibyte-string
         (cl-loop for y below h
                  nconc (cl-loop for x below w
                                 nconc (list (logand (+ (* x 7) y) 255)
                                             (logand (+ (* y 3) n) 255)
                                             (logand (logxor x y) 255))))))

(defun render-fake-test-bytes (value)
  "VALUE with each byte list (as sent back by the child Emacs) made a string."
  (if (and (consp value) (cl-every #'integerp value))
      (apply #'unibyte-string value)
    value))

(ert-deftest render-fake-test-exact-bytes-and-render-parameters ()
  "Each call renders a new picture; only R, G and B of it reach the output.
Width 17 leaves 60 bytes of padding in every 128-byte row."
  (let* ((result
          (control-helpers-on-fake
           '(let ((player (vopa-test-create)))
              (append
               (mapcar (lambda (s) (and s (append s nil)))
                       (list (vopa-video-mpv--native-render-raw player 17 3 nil)
                             (vopa-video-mpv--native-render-raw player 17 3 'gray)
                             (vopa-video-mpv--native-render-ppm player 17 3)
                             (vopa-video-mpv--native-render-tiff player 17 3)))
               (list (vopa-video-mpv--native-get-property player "fake-last-render" 'string)
                     (control-helpers-fake-int player "fake-render-count")
                     (control-helpers-fake-int player "fake-swap-count")
                     (control-helpers-fake-int player "fake-update-count"))))))
         (bytes (mapcar #'render-fake-test-bytes result)))
    (should (equal (nth 0 bytes) (render-fake-test-rgb 17 3 1)))
    (should (equal (nth 1 bytes) (render-helpers-gray-of (render-fake-test-rgb 17 3 2))))
    (should (equal (nth 2 bytes) (concat "P6\n17 3\n255\n" (render-fake-test-rgb 17 3 3))))
    (should (equal (substring (nth 3 bytes) 128) (render-fake-test-rgb 17 3 4)))
    ;; SW_SIZE, SW_FORMAT, SW_STRIDE, SW_POINTER, BLOCK_FOR_TARGET_TIME 0;
    ;; no render function asks whether a frame is due.
    (should (equal (nthcdr 4 result) '("17 3 128 rgb0 0 17,18,19,20,12" 4 4 0)))))

(ert-deftest render-fake-test-frame-ready-consumes-the-flag ()
  "Both answers of libmpv's update consume the announcement."
  (should
   (equal
    (control-helpers-on-fake
     '(let* ((player (vopa-test-create))
             (updates (lambda () (control-helpers-fake-int player "fake-update-count")))
             (ask (lambda () (list (vopa-video-mpv--native-frame-ready-p player) (funcall updates))))
             (announce (lambda () (vopa-video-mpv--native-command player '("fake-announce" "1" "0")))))
        (list (funcall ask)
              (progn (funcall announce)
                     (list (vopa-test-wait (lambda () (vopa-video-mpv--native-frame-ready-p player)))
                           (funcall updates)))
              (funcall ask)
              (progn (vopa-video-mpv--native-command player '("fake-update-flags" "0"))
                     (funcall announce)
                     (let (answers)
                       (vopa-test-wait (lambda ()
                                         (push (vopa-video-mpv--native-frame-ready-p player) answers)
                                         (= (funcall updates) 2)))
                       (list (delq nil answers) (funcall updates))))
              (funcall ask)
              (progn (vopa-video-mpv--native-destroy player)
                     (vopa-video-mpv--native-frame-ready-p player)))))
    '((nil 0) (t 1) (nil 1) (nil 2) (nil 2) nil))))

(ert-deftest render-fake-test-failed-render-gives-nil ()
  "A refused render answers nil, reports no swap and writes no file; the next
call works."
  (let ((path (make-temp-name (expand-file-name "vopa-fake-render" temporary-file-directory))))
    (unwind-protect
        (should
         (equal
          (control-helpers-on-fake
           `(let* ((player (vopa-test-create))
                   (calls (list (lambda () (vopa-video-mpv--native-render-ppm player 8 8))
                                (lambda () (vopa-video-mpv--native-render-tiff player 8 8))
                                (lambda () (vopa-video-mpv--native-render-tiff-file player ,path 8 8))
                                (lambda () (vopa-video-mpv--native-render-raw player 8 8 nil))
                                (lambda () (vopa-video-mpv--native-render-raw player 8 8 'gray)))))
              (mapcar (lambda (call)
                        (vopa-video-mpv--native-command player '("fake-render-fails" "1"))
                        (let* ((failed (funcall call))
                               (swaps (control-helpers-fake-int player "fake-swap-count"))
                               (file (file-exists-p ,path))
                               (next (funcall call)))
                          (list failed swaps file (if (stringp next) (length next) next)
                                (control-helpers-fake-int player "fake-swap-count"))))
                      calls)))
          '((nil 0 nil 203 1) (nil 1 nil 320 2) (nil 2 nil t 3) (nil 3 t 192 4) (nil 4 t 64 5))))
      (when (file-exists-p path)
        (delete-file path)))))

(provide 'render-fake-test)
;;; render-fake-test.el ends here
