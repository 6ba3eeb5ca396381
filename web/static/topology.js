// The topology page's client script. The canvas, its layout and the device
// inspector arrive with the topology view; until then this asset only holds
// its place among the console's scripts.
(function () {
  "use strict";
})();
