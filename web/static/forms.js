// Lists whose page-size choice applies at once: a select marked
// data-auto-submit submits its form when it changes. The form's own button
// stays for browsers without scripts.
(function () {
  "use strict";

  document.addEventListener("change", function (event) {
    var select = event.target;
    if (!(select instanceof HTMLSelectElement) || !select.matches("select[data-auto-submit]")) {
      return;
    }
    var form = select.form;
    if (form && typeof form.requestSubmit === "function") {
      form.requestSubmit();
    } else if (form) {
      form.submit();
    }
  });
})();
