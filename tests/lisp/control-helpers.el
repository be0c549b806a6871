;;; control-helpers.el --- Helpers for the player and control suites  -*- lexical-binding: t; -*-

;;; Code:

(require 'vopa-test-helpers)

(defconst control-helpers-rss-noise-kb 8192
  "Growth of resident memory that still counts as noise.")

(provide 'control-helpers)
;;; control-helpers.el ends here
