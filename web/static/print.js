// The printable report's "Print / Save PDF" button.
(function () {
  "use strict";

  function setUp() {
    var button = document.getElementById("report-print");
    if (!button) {
      return;
    }
    button.addEventListener("click", function () {
      window.print();
    });
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", setUp);
  } else {
    setUp();
  }
})();
