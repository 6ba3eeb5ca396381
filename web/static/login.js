// The sign-in page's show/hide control for the password field. Without
// scripts the toggle stays hidden and the form works as it is.
(function () {
  "use strict";

  function setUp() {
    var field = document.getElementById("login-password");
    var toggle = document.getElementById("login-password-toggle");
    if (!(field instanceof HTMLInputElement) || !(toggle instanceof HTMLButtonElement)) {
      return;
    }
    toggle.hidden = false;
    toggle.addEventListener("click", function () {
      var shown = field.type === "text";
      field.type = shown ? "password" : "text";
      var label = shown ? "Show password" : "Hide password";
      toggle.setAttribute("aria-label", label);
      toggle.title = label;
      toggle.setAttribute("aria-pressed", shown ? "false" : "true");
      field.focus();
    });
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", setUp);
  } else {
    setUp();
  }
})();
