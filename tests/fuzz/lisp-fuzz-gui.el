;;; lisp-fuzz-gui.el --- The Lisp fuzzer's part in a graphical Emacs  -*- lexical-binding: t; -*-

;;; Commentary:
;; Loaded by lisp-fuzz-test.el when it runs in a graphical Emacs (under
;; Xvfb: tests/fuzz/lisp-fuzz --graphical), where create-gpu makes real
;; GPU players.  It adds:
;; - gpu-configure calls placed over the frames and windows that exist,
;;   now and then with one side, place or frame geometry made hostile
;;   (zero, negative, huge, NaN, infinite), the title wrong, the frame
;;   deleted or the window id odd;
;; - frames, child frames and windows made, split, moved, resized, hidden
;;   and deleted between calls, with redisplay and timers let run;
;; - traps that fire inside a later module call (advice on the functions
;;   the module calls), in a collection (a finalizer, `post-gc-hook'),
;;   in redisplay (window-size and configuration hooks), on deleting a
;;   frame, or in a timer, and destroy the player being served, place or
;;   redraw it, delete its frame, or make and drop another GPU player.
;; Findings of its own: an error out of a trap's well-typed call, and
;; overlay windows left on the display once every player is gone.

;;; Code:

(require 'cl-lib)
(require 'nadvice)
(require 'vopa-test-helpers)

(defvar lisp-fuzz--players)
(defvar lisp-fuzz--inside)
(defvar lisp-fuzz--current)
(defvar lisp-fuzz-player-options)
(defvar lisp-fuzz-configure-args)
(defvar lisp-fuzz-step-functions)
(defvar lisp-fuzz-end-checks)
(defvar lisp-fuzz-argument-errors)
(defvar lisp-fuzz-functions)
(defvar lisp-fuzz-slots)
(declare-function lisp-fuzz--chance "lisp-fuzz-test")
(declare-function lisp-fuzz--pick "lisp-fuzz-test")
(declare-function lisp-fuzz--player "lisp-fuzz-test")
(declare-function lisp-fuzz--from-pool "lisp-fuzz-test")
(declare-function lisp-fuzz--finding "lisp-fuzz-test")
(declare-function lisp-fuzz--source "lisp-fuzz-test")

(defconst lisp-fuzz-gui-max-frames 4
  "Frames kept at most, the first one included.")

(defconst lisp-fuzz-gui-advised
  '(car cdr length cons consp list nreverse <= make-vector aset put-text-property set-text-properties)
  "Functions the module calls through funcall, where a trap can wait.")

(defvar lisp-fuzz-gui--trap nil
  "The armed trap: (ROUTE . ACTION), or nil.")

(defvar lisp-fuzz-gui--gc-action nil
  "An action for `post-gc-hook' to run once, or nil.")

(defvar lisp-fuzz-gui--firing nil
  "Non-nil while a trap's action runs; traps do not nest.")

(defvar lisp-fuzz-gui--fired 0 "Traps that fired.")

(defvar lisp-fuzz-gui--first-frame (selected-frame)
  "The frame Emacs started with, which stays.")

;;; Hostile numbers.

(defun lisp-fuzz-gui--hostile-number ()
  "A number of the right type (never an error) that no window has."
  (lisp-fuzz--pick (list 0 0.0 -0.0 -1 -1.5 0.4 1 -100000 100000 65535 65536 32767 32768 -32769
                         1e9 -1e9 1e300 -1e300 1.0e+INF -1.0e+INF 0.0e+NaN
                         most-positive-fixnum most-negative-fixnum
                         (1- (expt 2 31)) (- (expt 2 31)) (expt 2 32))))

;;; Frames and windows.

(defun lisp-fuzz-gui--frames ()
  "The live frames, the first one first."
  (frame-list))

(defun lisp-fuzz-gui--some-frame ()
  (lisp-fuzz--pick (lisp-fuzz-gui--frames)))

(defun lisp-fuzz-gui--placement (frame window)
  "The gpu-configure arguments after the player that place over WINDOW of FRAME."
  (let ((edges (frame-edges frame 'outer-edges))
        (rect (window-inside-pixel-edges window)))
    (list (frame-parameter frame 'name)
          (nth 0 edges) (nth 1 edges) (frame-pixel-width frame) (frame-pixel-height frame)
          (and (frame-parent frame) t)
          (nth 0 rect) (nth 1 rect) (- (nth 2 rect) (nth 0 rect)) (- (nth 3 rect) (nth 1 rect))
          t)))

(defun lisp-fuzz-gui--spoil (args)
  "ARGS (after the player) with one place made hostile."
  (let ((args (copy-sequence args)))
    (pcase (random 6)
      (0 (setf (nth 0 args) (lisp-fuzz--pick (list nil "" "no such frame" "\377\376" (make-string 3000 ?t)))))
      (1 (setf (nth 5 args) (not (nth 5 args))))
      (2 (setf (nth 10 args) (lisp-fuzz--pick '(nil 0 "no"))))
      (3 (setf (nth 10 args) (lisp-fuzz--from-pool)))
      (_ (setf (nth (lisp-fuzz--pick '(1 2 3 4 6 7 8 9)) args) (lisp-fuzz-gui--hostile-number))))
    args))

(defun lisp-fuzz-gui--configure-args ()
  "A gpu-configure argument list: a player, then a placement over a real
window, sometimes spoilt, sometimes with a window id."
  (let* ((frame (lisp-fuzz-gui--some-frame))
         (args (lisp-fuzz-gui--placement frame (lisp-fuzz--pick (window-list frame 'never)))))
    (when (lisp-fuzz--chance 3)
      (setq args (lisp-fuzz-gui--spoil args)))
    (when (lisp-fuzz--chance 4)
      (setq args (append args (list (lisp-fuzz--pick
                                     (list (frame-parameter frame 'outer-window-id)
                                           (frame-parameter frame 'window-id) 0 -1 "0x10" "" "junk"
                                           most-positive-fixnum most-negative-fixnum))))))
    (cons (lisp-fuzz--player) args)))

(defun lisp-fuzz-gui--make-frame ()
  (when (< (length (frame-list)) lisp-fuzz-gui-max-frames)
    (let ((parent (and (lisp-fuzz--chance 2) (lisp-fuzz-gui--some-frame))))
      (make-frame `((width . ,(+ 20 (random 60))) (height . ,(+ 5 (random 20)))
                    (left . ,(random 400)) (top . ,(random 300))
                    ,@(and parent `((parent-frame . ,parent))))))))

(defun lisp-fuzz-gui--delete-frame (&optional frame)
  "Delete FRAME (default: a random one), never the last."
  (let ((frame (or frame (lisp-fuzz-gui--some-frame))))
    ;; Emacs refuses to delete the last visible frame: not a finding.
    (when (and (frame-live-p frame) (not (eq frame lisp-fuzz-gui--first-frame)))
      (ignore-errors (delete-frame frame t)))))

(defun lisp-fuzz-gui--change-windows ()
  "A change of some frame's windows, place or size."
  (let* ((frame (lisp-fuzz-gui--some-frame))
         (window (lisp-fuzz--pick (window-list frame 'never))))
    (pcase (random 9)
      (0 (ignore-errors (split-window window nil (lisp-fuzz--pick '(below right)))))
      (1 (ignore-errors (delete-window window)))
      (2 (delete-other-windows window))
      (3 (set-frame-size frame (+ 10 (random 100)) (+ 4 (random 40))))
      (4 (set-frame-position frame (- (random 600) 50) (- (random 500) 50)))
      (5 (make-frame-invisible frame t))
      (6 (make-frame-visible frame))
      (7 (ignore-errors (iconify-frame frame)))
      (_ (ignore-errors (window-resize window (- (random 10) 5) (lisp-fuzz--chance 2)))))))

;;; Traps.

(defun lisp-fuzz-gui--target ()
  "The player the call in progress serves, else one of the slots.
A slot may be empty: nil, which the actions pass over."
  (let ((first (cadr lisp-fuzz--current)))
    (if (user-ptrp first) first (aref lisp-fuzz--players (random (length lisp-fuzz--players))))))

(defun lisp-fuzz-gui--trap-call (fn &rest args)
  "Call FN with ARGS, which are well typed: any error is a finding."
  (condition-case err
      (apply fn args)
    (error (lisp-fuzz--finding fn args (format "error %S in a trap" err)) nil)))

(defun lisp-fuzz-gui--action ()
  "A function that does what a trap does once it fires."
  (pcase (random 8)
    ((or 0 1 2) (lambda (player) (when player (lisp-fuzz-gui--trap-call #'vopa-video-mpv--native-destroy player))))
    (3 (lambda (player)
         (let ((frame (lisp-fuzz-gui--some-frame)))
           (when player
             (lisp-fuzz-gui--trap-call #'apply #'vopa-video-mpv--native-gpu-configure player
                                       (lisp-fuzz-gui--placement frame (frame-first-window frame))))
           (lisp-fuzz-gui--delete-frame frame))))
    (4 (lambda (player)
         (when player
           (lisp-fuzz-gui--trap-call #'vopa-video-mpv--native-gpu-redraw player)
           (lisp-fuzz-gui--trap-call #'vopa-video-mpv--native-gpu-frame-count player)
           (lisp-fuzz-gui--trap-call #'vopa-video-mpv--native-destroy player))))
    (5 (lambda (player)
         (when player
           (lisp-fuzz-gui--trap-call #'vopa-video-mpv--native-gpu-snapshot-tiff-file
                                     player "files/trap.tif" (1+ (random 64)) (1+ (random 64))))))
    (6 (lambda (_player)
         (let ((other (lisp-fuzz-gui--trap-call #'vopa-video-mpv--native-create-gpu lisp-fuzz-player-options)))
           (when other
             (lisp-fuzz-gui--trap-call #'vopa-video-mpv--native-command other
                                       (list "loadfile" (lisp-fuzz--source)))
             (when (lisp-fuzz--chance 2)
               (lisp-fuzz-gui--trap-call #'vopa-video-mpv--native-destroy other))))))
    (_ (lambda (_player) (lisp-fuzz-gui--delete-frame)))))

(defun lisp-fuzz-gui--fire (route)
  "Run the armed trap if it waits on ROUTE."
  (when (and lisp-fuzz-gui--trap (eq (car lisp-fuzz-gui--trap) route) (not lisp-fuzz-gui--firing))
    (let ((action (cdr lisp-fuzz-gui--trap))
          (lisp-fuzz-gui--firing t))
      (setq lisp-fuzz-gui--trap nil)
      (cl-incf lisp-fuzz-gui--fired)
      (funcall action (lisp-fuzz-gui--target)))))

(defun lisp-fuzz-gui--advice (&rest _)
  ;; Only inside a module call: the fuzzer's own Lisp calls these too, and
  ;; so does this function (interpreted, it reaches them through their
  ;; symbols), so it runs with the flag off.
  (when (and lisp-fuzz--inside lisp-fuzz-gui--trap)
    (let ((lisp-fuzz--inside nil))
      (lisp-fuzz-gui--fire 'advice)
      (when (and lisp-fuzz-gui--trap (eq (car lisp-fuzz-gui--trap) 'gc) (not lisp-fuzz-gui--firing))
	(setq lisp-fuzz-gui--gc-action (cdr lisp-fuzz-gui--trap) lisp-fuzz-gui--trap nil)
	(garbage-collect))
      (when (and lisp-fuzz-gui--trap (eq (car lisp-fuzz-gui--trap) 'finalizer) (not lisp-fuzz-gui--firing))
	(let ((action (cdr lisp-fuzz-gui--trap))
              (player (lisp-fuzz-gui--target)))
          (setq lisp-fuzz-gui--trap nil)
          (lisp-fuzz-gui--drop-finalizer action player)
          (garbage-collect))))))

(defun lisp-fuzz-gui--drop-finalizer (action player)
  "A finalizer, unreachable at once, that runs ACTION on PLAYER."
  (make-finalizer (lambda ()
                    (let ((lisp-fuzz-gui--firing t))
                      (cl-incf lisp-fuzz-gui--fired)
                      (funcall action player))))
  nil)

(defun lisp-fuzz-gui--post-gc ()
  (when (and lisp-fuzz-gui--gc-action (not lisp-fuzz-gui--firing))
    (let ((action (prog1 lisp-fuzz-gui--gc-action (setq lisp-fuzz-gui--gc-action nil)))
          (lisp-fuzz-gui--firing t))
      (cl-incf lisp-fuzz-gui--fired)
      (funcall action (lisp-fuzz-gui--target)))))

(defun lisp-fuzz-gui--in-redisplay (&rest _)
  (lisp-fuzz-gui--fire 'redisplay))

(defun lisp-fuzz-gui--on-delete-frame (&rest _)
  (lisp-fuzz-gui--fire 'delete-frame))

(defun lisp-fuzz-gui--arm ()
  "Arm a trap on a random route."
  (let ((route (lisp-fuzz--pick '(advice advice gc finalizer redisplay delete-frame timer)))
        (action (lisp-fuzz-gui--action)))
    (if (eq route 'timer)
        (run-with-timer (/ (random 50) 1000.0) nil
                        (lambda ()
                          (let ((lisp-fuzz-gui--firing t))
                            (cl-incf lisp-fuzz-gui--fired)
                            (funcall action (lisp-fuzz-gui--target)))))
      (setq lisp-fuzz-gui--trap (cons route action)))))

;;; Each step.

(defun lisp-fuzz-gui--step ()
  "Now and then change frames and windows, let Emacs redisplay, arm a trap."
  (cond ((lisp-fuzz--chance 25) (lisp-fuzz-gui--arm))
        ((lisp-fuzz--chance 60) (lisp-fuzz-gui--make-frame))
        ((lisp-fuzz--chance 80) (lisp-fuzz-gui--delete-frame))
        ((lisp-fuzz--chance 15) (lisp-fuzz-gui--change-windows))
        ((lisp-fuzz--chance 10) (redisplay t))
        ((lisp-fuzz--chance 40) (sleep-for 0.02))))

;;; At the end.

(defun lisp-fuzz-gui--overlay-windows ()
  "The lines of the display's window tree that are overlay windows."
  (with-temp-buffer
    (call-process "xwininfo" nil t nil "-root" "-tree")
    (seq-filter (lambda (line) (string-match-p "\"vopa-video-mpv overlay\"" line))
                (split-string (buffer-string) "\n"))))

(defun lisp-fuzz-gui--end-check ()
  "Problems once every player is gone: overlay windows left."
  (setq lisp-fuzz-gui--trap nil lisp-fuzz-gui--gc-action nil)
  (message "lisp-fuzz: graphical: %d traps fired, %d frames at the end"
           lisp-fuzz-gui--fired (length (frame-list)))
  ;; The X server may not have carried out the last destroy yet.
  (vopa-test-wait (lambda () (garbage-collect) (null (lisp-fuzz-gui--overlay-windows))) 5)
  (let ((left (lisp-fuzz-gui--overlay-windows)))
    (and left (list (format "%d overlay windows left: %S" (length left) left)))))

;; Natively compiled trampolines for advised primitives would call the
;; advised `list' themselves, without end; the module's funcall needs none.
(defvar comp-enable-subr-trampolines)
(setq comp-enable-subr-trampolines nil)
(dolist (fn lisp-fuzz-gui-advised)
  (advice-add fn :before #'lisp-fuzz-gui--advice))
(add-hook 'post-gc-hook #'lisp-fuzz-gui--post-gc)
(add-hook 'window-size-change-functions #'lisp-fuzz-gui--in-redisplay)
(add-hook 'window-configuration-change-hook #'lisp-fuzz-gui--in-redisplay)
(add-hook 'delete-frame-functions #'lisp-fuzz-gui--on-delete-frame)
;; More players at once, and collections often enough that finalizers of
;; dropped players run inside calls on others.
(setq lisp-fuzz-slots 6
      gc-cons-threshold 400000)
;; GPU players are what this Emacs adds: make and serve them more often.
(setq lisp-fuzz-functions
      (mapcar (lambda (row)
                (if (string-match-p "gpu" (symbol-name (car row))) (cons (car row) (* 4 (cdr row))) row))
              lisp-fuzz-functions))
(setq lisp-fuzz-configure-args #'lisp-fuzz-gui--configure-args)
(add-hook 'lisp-fuzz-step-functions #'lisp-fuzz-gui--step)
(add-hook 'lisp-fuzz-end-checks #'lisp-fuzz-gui--end-check)

(provide 'lisp-fuzz-gui)
;;; lisp-fuzz-gui.el ends here
