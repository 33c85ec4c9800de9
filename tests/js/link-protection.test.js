'use strict';
// Link Protection in the reader: the tables' rows clicked, the native menu,
// links too long or crowded to probe, pictures late or changing, the
// look-alike data loading (support/link-protection-suite.js).
require('./support/link-protection-suite')('Link Protection reads link text as shown', 'reader');
