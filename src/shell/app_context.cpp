/*
 * Puts together what the application starts from: configuration with its main window, page assets,
 * icon, package data, permissions and the scripts for its pages. The second script wraps the page
 * transport in a frozen global object whose members turn calls into named operations. Its listen
 * adds the handler before asking the shell for the event, so nothing sent in between is missed,
 * and takes it away again if the request fails.
 */
#include "shell/app_context.hpp"

namespace quorvel::shell {
namespace {

// The shell's interface as one global object, window.__QUORVEL__, over the
// page transport. Every member goes through the transport's operations, so
// the window's permissions apply to each call.
constexpr const char* kGlobalObjectScript = R"js((() => {
  'use strict';
  const t = window.__QUORVEL_TRANSPORT__;
  if (!t || window.__QUORVEL__) return;
  const op = (name, args) => t.op(name, args ?? {});

  async function listen(event, handler) {
    const name = String(event);
    t.addListener(name, handler);
    let id;
    try {
      id = await op('event:listen', { event: name });
    } catch (error) {
      t.removeListener(name, handler);
      throw error;
    }
    return async () => {
      t.removeListener(name, handler);
      await op('event:unlisten', { event: name, id });
    };
  }

  // message(text, "title") or message(text, { title, kind, buttons }).
  const dialogOptions = (options) => (typeof options === 'string' ? { title: options } : { ...(options ?? {}) });

  const api = {
    core: Object.freeze({ invoke: (cmd, args) => t.invoke(cmd, args ?? {}) }),
    event: Object.freeze({
      listen,
      unlisten: (event, id) => op('event:unlisten', { event: String(event), id }),
      emit: (event, payload) => op('event:emit', { event: String(event), payload: payload ?? null }),
      emitTo: (target, event, payload) =>
        op('event:emit_to', { target: String(target), event: String(event), payload: payload ?? null }),
    }),
    window: Object.freeze({
      startDragging: () => op('window:start_dragging'),
      toggleMaximize: () => op('window:toggle_maximize'),
      show: () => op('window:show'),
      hide: () => op('window:hide'),
      setFocus: () => op('window:set_focus'),
    }),
    dialog: Object.freeze({
      message: (message, options) => op('dialog:message', { ...dialogOptions(options), message: String(message) }),
      ask: async (message, options) =>
        (await op('dialog:message', { ...dialogOptions(options), message: String(message), buttons: 'YesNo' })) === 'Yes',
      confirm: async (message, options) =>
        (await op('dialog:message', { ...dialogOptions(options), message: String(message), buttons: 'OkCancel' })) === 'Ok',
      open: (options) => op('dialog:open', { ...(options ?? {}) }),
      save: (options) => op('dialog:save', { ...(options ?? {}) }),
    }),
    globalShortcut: Object.freeze({
      register: (shortcut) => op('global_shortcut:register', { shortcut: String(shortcut) }),
      unregister: (shortcut) => op('global_shortcut:unregister', { shortcut: String(shortcut) }),
      isRegistered: (shortcut) => op('global_shortcut:is_registered', { shortcut: String(shortcut) }),
    }),
  };
  Object.defineProperty(window, '__QUORVEL__', {
    value: Object.freeze(api),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)js";

}  // namespace

// The opening size of 900 by 600 has to stay at or above the minimum of 700 by 500 when either is
// changed.
platform::WindowSpec main_window_spec() {
    platform::WindowSpec spec;
    spec.label = "main";
    spec.page = "index.html";
    spec.title = "quorvel";
    spec.width = 900;
    spec.height = 600;
    spec.min_width = 700;
    spec.min_height = 500;
    spec.resizable = true;
    spec.visible = true;
    spec.decorations = true;
    spec.hidden_title = true;
    spec.transparent = false;
    spec.always_on_top = false;
    spec.focused = true;
    spec.focusable = true;
    spec.shadow = true;
    spec.maximized = false;
    return spec;
}

// `assets` is a span and owns nothing, so the entries behind it must be alive at least during this
// call.
ApplicationContext build_app_context(std::span<const AssetEntry> assets) {
    // Designated initializers must follow the order in which ApplicationContext declares its
    // fields; reordering them there stops this from compiling.
    ApplicationContext ctx{
        .config = AppConfig{},
        .assets = AssetTable(assets),
        .icon_rgba = default_window_icon(),
        .package = PackageInfo{},
        .permissions = PermissionTable::standard(),
        .global_scripts = {},
    };
    ctx.config.windows.push_back(main_window_spec());
    // The transport script is listed first because the next one reads window.__QUORVEL_TRANSPORT__
    // as soon as it runs, and returns without defining anything when it is absent.
    ctx.global_scripts.emplace_back(transport_script());
    // Running this twice in one page is harmless: the second run finds window.__QUORVEL__ and
    // returns, where defining the fixed property again would throw.
    ctx.global_scripts.emplace_back(kGlobalObjectScript);
    return ctx;
}

}  // namespace quorvel::shell
