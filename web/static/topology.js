// The topology page's client script: pan and zoom over the canvas's viewBox,
// fit, search, scope and evidence filters (kept in step with the print
// link), full screen, and the device inspector that loads and saves one
// device as JSON. The page works without it; it writes the DOM only through
// textContent, value, checked and attributes, never markup, because labels,
// notes, tags and messages come from devices and operators.
(function () {
  "use strict";

  var viewport = document.querySelector(".topology-viewport");
  var canvas = document.querySelector(".topology-canvas");
  if (!viewport || !canvas) {
    return;
  }

  var byId = function (id) {
    return document.getElementById(id);
  };
  var toolbar = document.querySelector(".topology-toolbar");
  var workspace = document.querySelector(".topology-workspace");
  var panel = document.querySelector(".topology-panel");
  var searchField = byId("topology-search");
  var focusButton = byId("topology-focus");
  var scopeSelect = byId("topology-scope");
  var evidenceBoxes = Array.prototype.slice.call(
    document.querySelectorAll(".topology-evidence-filters input[type=checkbox]")
  );
  var printLink = byId("topology-print");
  var statusLine = byId("topology-control-status");
  var fullscreenButton = byId("topology-fullscreen");
  var inspector = byId("topology-inspector");
  var inspectorClose = byId("topology-inspector-close");
  var inspectorLoading = byId("topology-inspector-loading");
  var inspectorContent = byId("topology-inspector-content");
  var inspectorMessage = byId("topology-inspector-message");
  var identityForm = byId("topology-inspector-identity");
  var policyForm = byId("topology-inspector-policy");
  var openLink = byId("topology-inspector-open");

  var nodes = Array.prototype.slice.call(canvas.querySelectorAll("[data-topology-node]"));
  var edges = Array.prototype.slice.call(canvas.querySelectorAll("[data-topology-edge]"));
  var nodeById = {};
  nodes.forEach(function (node) {
    nodeById[node.getAttribute("data-topology-node")] = node;
  });

  var initial = {
    x: 0,
    y: 0,
    width: Number(canvas.getAttribute("data-canvas-width")) || 1,
    height: Number(canvas.getAttribute("data-canvas-height")) || 1
  };
  var view = copyView(initial);
  var home = copyView(initial);
  var drag = null;
  var suppressClick = false;
  var selectedDevice = null;
  var inspectorRequest = 0;

  // ------------------------------------------------------------ small helpers

  function copyView(v) {
    return { x: v.x, y: v.y, width: v.width, height: v.height };
  }

  function classes(element) {
    return (element.getAttribute("class") || "").split(/\s+/).filter(Boolean);
  }

  function hasClass(element, name) {
    return classes(element).indexOf(name) >= 0;
  }

  function setClass(element, name, on) {
    var list = classes(element).filter(function (c) {
      return c !== name;
    });
    if (on) {
      list.push(name);
    }
    element.setAttribute("class", list.join(" "));
  }

  function setHidden(element, hidden) {
    if (!element) {
      return;
    }
    if (hidden) {
      element.setAttribute("hidden", "");
    } else {
      element.removeAttribute("hidden");
    }
  }

  function clamp(value, low, high) {
    return Math.min(high, Math.max(low, value));
  }

  function announce(text) {
    if (statusLine) {
      statusLine.textContent = text;
    }
  }

  function truncate(text, limit) {
    var points = Array.from(text);
    if (points.length <= limit) {
      return text;
    }
    return points.slice(0, limit - 1).join("") + "\u2026";
  }

  function textOrDash(value) {
    return value === undefined || value === null || value === "" ? "\u2014" : String(value);
  }

  function plain(value) {
    return value === undefined || value === null ? "" : String(value);
  }

  function isShown(element) {
    return !hasClass(element, "is-hidden");
  }

  // ------------------------------------------------------------ view

  function setView(next) {
    view = copyView(next);
    canvas.setAttribute("viewBox", [view.x, view.y, view.width, view.height].join(" "));
  }

  function toCanvas(pointerX, pointerY) {
    var rect = canvas.getBoundingClientRect();
    return {
      x: view.x + ((pointerX - rect.left) / (rect.width || 1)) * view.width,
      y: view.y + ((pointerY - rect.top) / (rect.height || 1)) * view.height
    };
  }

  function zoom(factor, pointerX, pointerY) {
    var next = clamp(view.width * factor, home.width / 10, home.width);
    if (factor >= 1 && next >= home.width * 0.995) {
      setView(home);
      return;
    }
    var applied = next / view.width;
    var focal;
    if (Number.isFinite(pointerX) && Number.isFinite(pointerY)) {
      focal = toCanvas(pointerX, pointerY);
    } else {
      focal = { x: view.x + view.width / 2, y: view.y + view.height / 2 };
    }
    setView({
      x: focal.x - (focal.x - view.x) * applied,
      y: focal.y - (focal.y - view.y) * applied,
      width: next,
      height: view.height * applied
    });
  }

  function fitElements(elements, remember) {
    var left = Infinity;
    var top = Infinity;
    var right = -Infinity;
    var bottom = -Infinity;
    var measured = 0;
    elements.forEach(function (element) {
      if (!isShown(element)) {
        return;
      }
      var box;
      try {
        box = element.getBBox();
      } catch (e) {
        return;
      }
      if (!box || !Number.isFinite(box.width) || !Number.isFinite(box.height)) {
        return;
      }
      measured += 1;
      left = Math.min(left, box.x);
      top = Math.min(top, box.y);
      right = Math.max(right, box.x + box.width);
      bottom = Math.max(bottom, box.y + box.height);
    });
    if (measured === 0) {
      setView(initial);
      if (remember) {
        home = copyView(initial);
      }
      return;
    }
    var padding = clamp(0.08 * Math.max(right - left, bottom - top), 36, 120);
    var next = {
      x: left - padding,
      y: top - padding,
      width: Math.max(1, right - left + 2 * padding),
      height: Math.max(1, bottom - top + 2 * padding)
    };
    var ratio = viewport.clientWidth / Math.max(1, viewport.clientHeight);
    if (next.width / next.height > ratio) {
      var height = next.width / ratio;
      next.y -= (height - next.height) / 2;
      next.height = height;
    } else {
      var width = next.height * ratio;
      next.x -= (width - next.width) / 2;
      next.width = width;
    }
    setView(next);
    if (remember) {
      home = copyView(next);
    }
  }

  function fitVisible(remember) {
    fitElements(nodes, remember);
  }

  function fitVisibleNextFrame() {
    window.requestAnimationFrame(function () {
      fitVisible(true);
    });
  }

  // ------------------------------------------------------------ filters and search

  function clearHighlights() {
    nodes.forEach(function (node) {
      setClass(node, "is-search-match", false);
    });
  }

  function clearSelection() {
    nodes.forEach(function (node) {
      setClass(node, "is-selected", false);
    });
  }

  function applyFilters(fit) {
    var enabled = evidenceBoxes
      .filter(function (box) {
        return box.checked;
      })
      .map(function (box) {
        return box.value;
      });
    var scope = scopeSelect ? scopeSelect.value : "all";

    if (printLink) {
      var query = new URLSearchParams();
      if (printLink.getAttribute("data-include-stale") === "true") {
        query.set("include_stale", "true");
      }
      if (scope !== "all") {
        query.set("scope", scope);
      }
      if (enabled.length !== evidenceBoxes.length) {
        query.set("evidence", enabled.join(","));
      }
      var text = query.toString();
      printLink.setAttribute("href", text ? "/topology/print?" + text : "/topology/print");
    }

    var scopeOf = function (id) {
      var node = nodeById[id];
      return node ? node.getAttribute("data-node-scope") : "";
    };
    var ends = {};
    var shownLinks = 0;
    edges.forEach(function (edge) {
      var kind = edge.getAttribute("data-edge-kind");
      var local = edge.getAttribute("data-local-node");
      var remote = edge.getAttribute("data-remote-node");
      var shown = enabled.indexOf(kind) >= 0;
      if (shown && scope === "infrastructure") {
        shown = scopeOf(local) === "infrastructure" && scopeOf(remote) === "infrastructure";
      } else if (shown && scope === "endpoints") {
        shown = kind === "fdb" && (scopeOf(local) === "endpoint" || scopeOf(remote) === "endpoint");
      }
      setClass(edge, "is-hidden", !shown);
      edge.setAttribute("aria-hidden", shown ? "false" : "true");
      if (shown) {
        shownLinks += 1;
        ends[local] = true;
        ends[remote] = true;
      }
    });
    var shownNodes = 0;
    nodes.forEach(function (node) {
      var shown = true;
      if (scope === "infrastructure") {
        shown = node.getAttribute("data-node-scope") === "infrastructure";
      } else if (scope === "endpoints") {
        shown = ends[node.getAttribute("data-topology-node")] === true;
      }
      setClass(node, "is-hidden", !shown);
      node.setAttribute("aria-hidden", shown ? "false" : "true");
      if (shown) {
        shownNodes += 1;
      }
    });

    clearHighlights();
    clearSelection();
    closeInspector(false);
    announce(shownNodes + " nodes and " + shownLinks + " links visible");
    if (fit) {
      fitVisibleNextFrame();
    }
  }

  function focusSearch() {
    if (!searchField) {
      return;
    }
    clearHighlights();
    var typed = searchField.value.trim();
    var query = typed.toLowerCase();
    if (!query) {
      announce("Enter a device name, address, MAC, vendor, or role");
      searchField.focus();
      return;
    }
    var matches = nodes.filter(function (node) {
      return isShown(node) && (node.getAttribute("data-search") || "").toLowerCase().indexOf(query) >= 0;
    });
    if (matches.length === 0) {
      announce("No visible device matches \u201c" + typed + "\u201d");
      return;
    }
    matches.forEach(function (node) {
      setClass(node, "is-search-match", true);
    });
    fitElements(matches, false);
    announce(
      matches.length === 1 ? "Focused on 1 matching device" : "Focused on " + matches.length + " matching devices"
    );
  }

  // ------------------------------------------------------------ inspector

  function setMessage(text, kind) {
    if (!inspectorMessage) {
      return;
    }
    inspectorMessage.textContent = text;
    setClass(inspectorMessage, "is-error", kind === "is-error");
    setClass(inspectorMessage, "is-success", kind === "is-success");
  }

  function setText(id, value) {
    var element = byId(id);
    if (element) {
      element.textContent = value;
    }
  }

  function setValue(id, value) {
    var element = byId(id);
    if (element) {
      element.value = plain(value);
    }
  }

  // Every answer's token is the session's newest, and the session keeps only
  // the last eight: each form of the page takes it, the sign-out form too,
  // or nine inspector loads leave that form a token the session has dropped.
  // An answer without one blanks the inspector forms only.
  function setTokens(token) {
    var fresh = plain(token);
    var inputs = fresh ? "input[name=csrf_token]" : ".topology-inspector-csrf";
    Array.prototype.forEach.call(document.querySelectorAll(inputs), function (input) {
      input.value = fresh;
    });
  }

  // The JSON of an answer with its status; a page instead of JSON means the
  // sign-in guard redirected an expired session, or something else answered.
  function responseJson(response) {
    var type = response.headers.get("content-type") || "";
    if (type.indexOf("application/json") < 0) {
      throw new Error(response.redirected ? "Your session has expired; sign in again" : "Unexpected server response");
    }
    return response.json().then(function (data) {
      return { ok: response.ok, data: data || {} };
    });
  }

  function updateCanvasNode(node, data) {
    var label = plain(data.label);
    var roleLabel = plain(data.role_label);
    var labelLine = node.querySelector(".topology-node-label");
    if (labelLine) {
      labelLine.textContent = truncate(label, 28);
    }
    var detailLine = node.querySelector(".topology-node-detail");
    if (detailLine) {
      detailLine.textContent = truncate(roleLabel, 31);
    }
    node.setAttribute(
      "data-search",
      [
        data.label,
        data.managed_name,
        data.mac_address,
        data.address,
        data.vendor,
        data.role,
        data.monitoring_level,
        data.management_url,
        data.tags
      ]
        .map(plain)
        .join(" ")
    );
    node.setAttribute(
      "aria-label",
      "Observed device: " + label + "; " + roleLabel + "; " + plain(data.address) + " \u00b7 " + plain(data.vendor)
    );
  }

  function populateInspector(data, node, message) {
    setText("topology-inspector-title", textOrDash(data.label));
    setText("topology-inspector-address", textOrDash(data.address));
    setText("topology-inspector-mac", textOrDash(data.mac_address));
    setText("topology-inspector-vendor", textOrDash(data.vendor));
    setText("topology-inspector-interface", textOrDash(data.interface));
    setText("topology-inspector-managed-name", textOrDash(data.managed_name));
    setText("topology-inspector-attachment", textOrDash(data.expected_attachment));
    setText("topology-inspector-snmp", data.snmp_available === true ? "Available" : "Unavailable");
    var state = byId("topology-inspector-state");
    if (state) {
      state.textContent = plain(data.state);
      setClass(state, "is-offline", data.state !== "Online");
    }
    var monitoring = byId("topology-inspector-monitoring");
    if (monitoring) {
      monitoring.textContent = plain(data.monitoring_level);
      monitoring.setAttribute("class", "policy policy-" + plain(data.monitoring_level));
    }
    var observed = byId("topology-inspector-observed");
    if (observed) {
      observed.textContent = plain(data.last_seen_relative);
      observed.setAttribute("datetime", plain(data.last_seen_exact));
      observed.setAttribute("title", plain(data.last_seen_exact));
    }
    setValue("topology-inspector-display-name", data.display_name);
    setValue("topology-inspector-role", data.role);
    setValue("topology-inspector-tags", data.tags);
    setValue("topology-inspector-notes", data.notes);
    setValue("topology-inspector-management-url", data.management_url);
    setValue("topology-inspector-monitoring-level", data.monitoring_level);
    var pinned = byId("topology-inspector-pinned");
    if (pinned) {
      pinned.checked = data.pinned === true;
    }
    setTokens(data.csrf_token);
    if (identityForm) {
      identityForm.setAttribute("action", "/devices/" + data.id + "/inspector/identity");
    }
    if (policyForm) {
      policyForm.setAttribute("action", "/devices/" + data.id + "/inspector/monitoring");
    }
    if (openLink) {
      openLink.setAttribute("href", plain(data.device_url));
    }
    updateCanvasNode(node, data);
    setHidden(inspectorLoading, true);
    setHidden(inspectorContent, false);
    if (message) {
      setMessage(message, "is-success");
    } else {
      setMessage("", null);
    }
  }

  function openInspector(deviceId, node, message) {
    inspectorRequest += 1;
    var request = inspectorRequest;
    selectedDevice = deviceId;
    setHidden(inspector, false);
    if (workspace) {
      setClass(workspace, "has-inspector", true);
    }
    setHidden(inspectorContent, true);
    setHidden(inspectorLoading, false);
    if (inspectorLoading) {
      inspectorLoading.textContent = "Loading device details\u2026";
    }
    setMessage("", null);
    var current = function () {
      return request === inspectorRequest && selectedDevice === deviceId;
    };
    window
      .fetch("/devices/" + deviceId + "/inspector", {
        headers: { Accept: "application/json" },
        credentials: "same-origin"
      })
      .then(responseJson)
      .then(function (answer) {
        if (!answer.ok) {
          throw new Error(answer.data.error || "Unable to load device details");
        }
        if (!current() || answer.data.id !== deviceId) {
          return;
        }
        populateInspector(answer.data, node, message);
      })
      .catch(function (error) {
        if (!current()) {
          return;
        }
        var text = error && error.message ? error.message : "Unable to load device details";
        if (inspectorLoading) {
          inspectorLoading.textContent = text;
        }
        setMessage(text, "is-error");
      });
  }

  function closeInspector(keepSelection) {
    inspectorRequest += 1;
    selectedDevice = null;
    setHidden(inspector, true);
    if (workspace) {
      setClass(workspace, "has-inspector", false);
    }
    if (!keepSelection) {
      clearSelection();
    }
  }

  function selectNode(node) {
    clearSelection();
    setClass(node, "is-selected", true);
    announce("Selected " + (node.getAttribute("aria-label") || "topology device"));
    var deviceId = Number(node.getAttribute("data-device-id"));
    if (Number.isSafeInteger(deviceId) && deviceId > 0) {
      openInspector(deviceId, node);
    } else {
      closeInspector(true);
    }
  }

  function submitInspectorForm(event) {
    event.preventDefault();
    var form = event.currentTarget;
    var deviceId = selectedDevice;
    if (deviceId === null) {
      return;
    }
    var node = nodes.filter(function (candidate) {
      return Number(candidate.getAttribute("data-device-id")) === deviceId;
    })[0];
    if (!node) {
      return;
    }
    var button = form.querySelector("button[type=submit]");
    if (button) {
      button.setAttribute("disabled", "");
    }
    setMessage("Saving\u2026", null);
    var body = new URLSearchParams(new FormData(form)).toString();
    window
      .fetch(form.getAttribute("action"), {
        method: "POST",
        headers: {
          Accept: "application/json",
          "Content-Type": "application/x-www-form-urlencoded;charset=UTF-8"
        },
        body: body,
        credentials: "same-origin"
      })
      .then(responseJson)
      .then(function (answer) {
        setTokens(answer.data.csrf_token);
        if (!answer.ok || answer.data.ok !== true) {
          throw new Error(answer.data.message || "Device update failed");
        }
        if (selectedDevice === deviceId) {
          openInspector(deviceId, node, plain(answer.data.message));
          announce(plain(answer.data.message));
        }
      })
      .catch(function (error) {
        setMessage(error && error.message ? error.message : "Device update failed", "is-error");
      })
      .then(function () {
        if (button) {
          button.removeAttribute("disabled");
        }
      });
  }

  // ------------------------------------------------------------ pointer, wheel and keys

  canvas.addEventListener("pointerdown", function (event) {
    if (event.button !== 0 || event.target.closest("a")) {
      return;
    }
    drag = {
      lastX: event.clientX,
      lastY: event.clientY,
      startX: event.clientX,
      startY: event.clientY,
      moved: false,
      node: event.target.closest("[data-topology-node]")
    };
    try {
      canvas.setPointerCapture(event.pointerId);
    } catch (e) {
      // Capture is a convenience; panning works without it.
    }
    setClass(canvas, "is-panning", true);
  });

  canvas.addEventListener("pointermove", function (event) {
    if (!drag) {
      return;
    }
    var rect = canvas.getBoundingClientRect();
    var dx = event.clientX - drag.lastX;
    var dy = event.clientY - drag.lastY;
    drag.lastX = event.clientX;
    drag.lastY = event.clientY;
    setView({
      x: view.x - (dx / (rect.width || 1)) * view.width,
      y: view.y - (dy / (rect.height || 1)) * view.height,
      width: view.width,
      height: view.height
    });
    if (!drag.moved && Math.abs(event.clientX - drag.startX) + Math.abs(event.clientY - drag.startY) > 3) {
      drag.moved = true;
    }
  });

  function endDrag(event, cancelled) {
    if (!drag) {
      return;
    }
    var ended = drag;
    drag = null;
    setClass(canvas, "is-panning", false);
    if (canvas.hasPointerCapture && canvas.hasPointerCapture(event.pointerId)) {
      canvas.releasePointerCapture(event.pointerId);
    }
    if (ended.moved) {
      suppressClick = true;
      window.setTimeout(function () {
        suppressClick = false;
      }, 0);
    } else if (!cancelled && ended.node) {
      selectNode(ended.node);
    }
  }

  canvas.addEventListener("pointerup", function (event) {
    endDrag(event, false);
  });
  canvas.addEventListener("pointercancel", function (event) {
    endDrag(event, true);
  });
  canvas.addEventListener(
    "click",
    function (event) {
      if (suppressClick) {
        event.preventDefault();
        event.stopPropagation();
      }
    },
    true
  );
  canvas.addEventListener(
    "wheel",
    function (event) {
      event.preventDefault();
      zoom(clamp(Math.exp(event.deltaY * 0.0015), 0.77, 1.3), event.clientX, event.clientY);
    },
    { passive: false }
  );
  canvas.addEventListener("dblclick", function (event) {
    event.preventDefault();
    zoom(0.7, event.clientX, event.clientY);
  });

  viewport.addEventListener("keydown", function (event) {
    if (event.target === viewport) {
      var key = event.key;
      if (key === "+" || key === "=") {
        zoom(0.8);
      } else if (key === "-" || key === "_") {
        zoom(1.25);
      } else if (key === "0" || key === "f" || key === "F") {
        fitVisible(false);
      } else if (key === "ArrowLeft" || key === "ArrowRight") {
        var stepX = (key === "ArrowLeft" ? -0.1 : 0.1) * view.width;
        setView({ x: view.x + stepX, y: view.y, width: view.width, height: view.height });
      } else if (key === "ArrowUp" || key === "ArrowDown") {
        var stepY = (key === "ArrowUp" ? -0.1 : 0.1) * view.height;
        setView({ x: view.x, y: view.y + stepY, width: view.width, height: view.height });
      } else {
        return;
      }
      event.preventDefault();
      return;
    }
    var node = event.target.closest("[data-topology-node]");
    if (node && (event.key === "Enter" || event.key === " ") && !event.target.closest("a")) {
      event.preventDefault();
      selectNode(node);
    }
  });

  // ------------------------------------------------------------ controls

  function on(element, type, handler) {
    if (element) {
      element.addEventListener(type, handler);
    }
  }

  on(byId("topology-zoom-in"), "click", function () {
    zoom(0.8);
  });
  on(byId("topology-zoom-out"), "click", function () {
    zoom(1.25);
  });
  on(byId("topology-fit"), "click", function () {
    fitVisible(true);
  });
  on(byId("topology-reset"), "click", function () {
    if (scopeSelect) {
      scopeSelect.value = "all";
    }
    evidenceBoxes.forEach(function (box) {
      box.checked = true;
    });
    if (searchField) {
      searchField.value = "";
    }
    closeInspector(false);
    applyFilters(false);
    fitVisibleNextFrame();
  });
  on(scopeSelect, "change", function () {
    applyFilters(true);
  });
  evidenceBoxes.forEach(function (box) {
    on(box, "change", function () {
      applyFilters(true);
    });
  });
  on(focusButton, "click", focusSearch);
  on(searchField, "keydown", function (event) {
    if (event.key === "Enter") {
      event.preventDefault();
      focusSearch();
    }
  });
  on(searchField, "input", function () {
    if (searchField.value === "") {
      clearHighlights();
    }
  });
  on(inspectorClose, "click", function () {
    closeInspector(false);
    viewport.focus();
    announce("Device inspector closed");
  });
  on(identityForm, "submit", submitInspectorForm);
  on(policyForm, "submit", submitInspectorForm);

  if (fullscreenButton) {
    if (!panel || !panel.requestFullscreen || !document.exitFullscreen) {
      setHidden(fullscreenButton, true);
    } else {
      fullscreenButton.addEventListener("click", function () {
        if (document.fullscreenElement === panel) {
          document.exitFullscreen();
        } else {
          panel.requestFullscreen().catch(function () {
            announce("The browser refused full-screen mode");
          });
        }
      });
      document.addEventListener("fullscreenchange", function () {
        var full = document.fullscreenElement === panel;
        setClass(fullscreenButton, "is-active", full);
        var label = full ? "Exit full screen" : "Enter full screen";
        fullscreenButton.setAttribute("aria-label", label);
        fullscreenButton.setAttribute("title", label);
        fitVisibleNextFrame();
      });
    }
  }

  // ------------------------------------------------------------ start-up

  setHidden(toolbar, false);
  setClass(canvas, "is-interactive", true);
  setView(initial);
  applyFilters(false);
  fitVisibleNextFrame();
})();
