// Sends the waiting-list form in the background and shows the server's
// confirmation fragment where the form was. Without this script (or without
// fetch) the form posts normally and the browser shows the fragment as a page.
(function () {
  "use strict";

  var TIMEOUT_MS = 15000;
  var FAILURE_TEXT =
    "Sorry, we couldn\u2019t add you just now. Please try again in a moment.";

  if (!window.fetch || !window.FormData || !window.URLSearchParams) {
    return;
  }

  // The fragment carries a stylesheet link for when it is viewed on its own;
  // the page has that already, so only the content is kept.
  function parseFragment(html) {
    var holder = document.createElement("template");
    holder.innerHTML = html;
    var extras = holder.content.querySelectorAll("link, meta, title, script, style");
    for (var i = 0; i < extras.length; i++) {
      extras[i].remove();
    }
    return holder.content.querySelector("*") ? holder.content : null;
  }

  function enhance(form) {
    var region = form.closest("[data-waitlist-region]") || form.parentNode;
    var button = form.querySelector("button[type=submit], button:not([type])");
    var input = form.querySelector("input[name=email]");
    var errorBox = form.querySelector("[data-waitlist-error]");
    var idleLabel = button ? button.textContent : "";
    var busy = false;

    function setBusy(on) {
      busy = on;
      if (on) {
        form.setAttribute("aria-busy", "true");
      } else {
        form.removeAttribute("aria-busy");
      }
      if (button) {
        button.disabled = on;
        button.textContent = on ? "Sending\u2026" : idleLabel;
      }
    }

    function showError(text) {
      if (!errorBox) {
        errorBox = document.createElement("p");
        errorBox.className = "form-error";
        form.appendChild(errorBox);
      }
      errorBox.textContent = text;
      errorBox.hidden = !text;
    }

    function showConfirmation(fragment) {
      region.textContent = "";
      region.appendChild(fragment);
      var heading = region.querySelector("h1, h2, h3");
      if (heading) {
        if (!heading.hasAttribute("tabindex")) {
          heading.setAttribute("tabindex", "-1");
        }
        heading.focus();
      }
    }

    form.addEventListener("submit", function (event) {
      event.preventDefault();
      if (busy) {
        return;
      }
      showError("");
      setBusy(true);

      var controller = window.AbortController ? new AbortController() : null;
      var timer = controller
        ? setTimeout(function () {
            controller.abort();
          }, TIMEOUT_MS)
        : 0;

      fetch(form.action, {
        method: "POST",
        headers: {
          "Content-Type": "application/x-www-form-urlencoded;charset=UTF-8",
          Accept: "text/html",
        },
        body: new URLSearchParams(new FormData(form)).toString(),
        credentials: "same-origin",
        signal: controller ? controller.signal : undefined,
      })
        .then(function (response) {
          var type = response.headers.get("Content-Type") || "";
          if (!response.ok || type.indexOf("text/html") === -1) {
            throw new Error("unexpected answer " + response.status);
          }
          return response.text();
        })
        .then(function (html) {
          // A failed render still answers 200, with an empty body.
          var fragment = parseFragment(html);
          if (!fragment) {
            throw new Error("empty answer");
          }
          clearTimeout(timer);
          showConfirmation(fragment);
        })
        .catch(function () {
          clearTimeout(timer);
          setBusy(false);
          showError(FAILURE_TEXT);
          if (input) {
            input.focus();
          }
        });
    });
  }

  function init() {
    var forms = document.querySelectorAll("form[data-waitlist]");
    for (var i = 0; i < forms.length; i++) {
      enhance(forms[i]);
    }
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", init);
  } else {
    init();
  }
})();
