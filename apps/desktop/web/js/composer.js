// The composer page: the player types a reply, sees its translation, and sends it with Enter.
(() => {
  "use strict";
  const { t, el, $, $$, langName, errorText } = Q;

  let context = null;
  let config = null;
  let channel = "team";
  let previewFor = null; // { text, target, translation } of the last good preview, in its language
  let previewTimer = 0;
  let previewSeq = 0;
  let sending = false;

  const input = $("#text");
  const targetSelect = $("#target");

  // The language picked in the list, or null for the automatic choice.
  const chosenTarget = () => targetSelect.value || null;
  const autoTarget = () => (channel === "all" ? context?.target_all : context?.target_team) ?? context?.target;
  // The language the reply goes out in: the one picked, else the one chosen for the channel.
  // The preview asks for it and the send names it, so both mean the same language; null
  // (no context) leaves the choice to the program, and then no preview is reused.
  const replyTarget = () => chosenTarget() ?? autoTarget() ?? null;

  function fillTargets() {
    const keep = targetSelect.value;
    const langs = context?.langs ?? [];
    const auto = autoTarget();
    targetSelect.replaceChildren(
      el("option", { value: "", text: auto ? t("composer.target_auto", { lang: langName(auto) }) : t("general.source_auto") }),
      ...langs.map((code) => el("option", { value: code, text: langName(code) })),
    );
    if (keep && langs.includes(keep)) targetSelect.value = keep;
  }

  function showChannel() {
    for (const button of $$("[data-channel]")) {
      button.classList.toggle("active", button.dataset.channel === channel);
      button.setAttribute("aria-pressed", String(button.dataset.channel === channel));
    }
    $("#hint").textContent = t(context?.can_paste === false ? "composer.hint_copy" : "composer.hint_paste");
    fillTargets();
  }

  // Drops the preview shown and any still coming (made for a text, channel or language no
  // longer in front of the player).
  function clearPreview() {
    clearTimeout(previewTimer);
    ++previewSeq;
    previewFor = null;
    $("#preview").textContent = "";
    $("#preview").classList.remove("pending");
    $("#suspect").hidden = true;
  }

  function loadContext() {
    return quillmar
      .invoke("composer_context")
      .then((value) => {
        context = value;
        channel = value.channel === "all" ? "all" : "team";
        showChannel();
      })
      .catch(() => {
        // Without the context the settings still give the channel to start in.
        context = null;
        channel = config?.reply?.default_channel === "all" ? "all" : "team";
        showChannel();
      });
  }

  // Another channel may mean another language: its preview is asked for anew.
  function switchChannel(next) {
    if (next === channel) return;
    channel = next;
    showChannel();
    clearPreview();
    requestPreview();
  }

  function reset() {
    input.value = "";
    targetSelect.value = "";
    clearPreview();
    sending = false;
    loadContext().then(() => input.focus());
  }

  function requestPreview() {
    clearTimeout(previewTimer);
    const text = input.value.trim();
    if (!text) {
      clearPreview();
      return;
    }
    previewTimer = setTimeout(() => {
      const seq = ++previewSeq;
      const target = replyTarget();
      $("#preview").textContent = t("feed.translating");
      $("#preview").classList.add("pending");
      quillmar
        .invoke("composer_preview", { text, target })
        .then((result) => {
          if (seq !== previewSeq) return;
          $("#preview").classList.remove("pending");
          $("#preview").textContent = `${result.text}  ·  ${langName(result.target)}`;
          $("#suspect").hidden = !result.suspect;
          $("#suspect").textContent = t("composer.suspect");
          previewFor = result.suspect ? null : { text, target: result.target, translation: result.text };
        })
        .catch((error) => {
          if (seq !== previewSeq) return;
          $("#preview").classList.remove("pending");
          $("#preview").textContent = errorText(error);
          previewFor = null;
        });
    }, 350);
  }

  function send() {
    const text = input.value.trim();
    if (!text || sending) return;
    sending = true;
    const target = replyTarget();
    const translated =
      previewFor && target && previewFor.text === text && previewFor.target === target ? previewFor.translation : null;
    $("#send").disabled = true;
    quillmar
      .invoke("composer_send", { text, translated, target, channel })
      .then(() => reset())
      .catch((error) => {
        $("#preview").textContent = errorText(error);
        $("#preview").classList.remove("pending");
      })
      .finally(() => {
        sending = false;
        $("#send").disabled = false;
      });
  }

  for (const button of $$("[data-channel]")) {
    button.addEventListener("click", () => {
      switchChannel(button.dataset.channel);
      input.focus();
    });
  }
  targetSelect.addEventListener("change", () => {
    clearPreview();
    requestPreview();
    input.focus();
  });
  input.addEventListener("input", requestPreview);
  $("#composer").addEventListener("submit", (event) => {
    event.preventDefault();
    send();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      quillmar.invoke("composer_close").catch(() => {});
    } else if (event.key === "Tab" && event.target === input && !event.shiftKey) {
      // Tab switches the channel, as in the game's own chat.
      event.preventDefault();
      switchChannel(channel === "team" ? "all" : "team");
    }
  });
  $("#close").addEventListener("click", () => quillmar.invoke("composer_close").catch(() => {}));
  Q.wireDrag();

  // Without a compositing manager the window is cut to its card (see Q.shapeReporter).
  const reportShape = Q.shapeReporter("composer_shape");
  const reportCard = () => reportShape([Q.cardRect($("#composer"))]);
  window.addEventListener("resize", reportCard);
  reportCard();

  quillmar.listen("quillmar:event", (event) => {
    if (event?.type === "toast" && event.level === "composer_open") reset();
    else if (event?.type === "config_changed") {
      quillmar
        .invoke("get_config")
        .then((value) => {
          config = value;
          return Q.setLang(Q.uiLangOf(value));
        })
        .then(showChannel)
        .catch(() => {});
    }
  });

  quillmar
    .invoke("get_config")
    .then((value) => {
      config = value;
      return Q.setLang(Q.uiLangOf(value));
    })
    .catch(() => Q.setLang("en"))
    .then(loadContext)
    .then(() => input.focus());
})();
