'use strict';
// Link Protection in compose: each row of the tables forwarded and
// Ctrl+clicked there cautions as in the reader (support/link-protection-suite.js).
require('./support/link-protection-suite')('Link Protection reads a forwarded link in compose as shown', 'compose');
