// The page side of the renderer: applies patch operations sent by the
// program and sends events back. Nodes are known by number; document.body
// is 0. Text only ever becomes text nodes and attribute values go through
// setAttribute; "h" (innerHTML) is used for the highlighter's raw nodes alone.
(function () {
  'use strict';
  var SVG = 'http://www.w3.org/2000/svg';
  var TYPES = ['click', 'input', 'change', 'mousedown', 'mousemove', 'mouseup', 'mouseleave', 'scroll'];
  var LEAVE = 6;
  var SCROLL = 7;
  var nodes = new Map();
  var painted = false;
  // Elements that listen to scroll ("views"): each is reported at most once
  // a frame, when it scrolled, changed size or had its children changed.
  var views = new Set();
  var due = new Set();
  var frame = 0;
  var sent = new WeakMap();  // view -> the last report, so an unchanged one is not sent again
  var resized = typeof ResizeObserver === 'function' ?
    new ResizeObserver(function (list) { list.forEach(function (r) { soon(r.target); }); }) : null;

  function post(msg) {
    window.webkit.messageHandlers.cv.postMessage(JSON.stringify(msg));
  }

  function message(n, type, e) {
    var v = n.value;
    return {
      id: n.__cv,
      type: type,
      value: typeof v === 'string' ? v : '',
      checked: !!n.checked,
      clientX: typeof e.clientX === 'number' ? e.clientX : 0
    };
  }

  function onLeave(e) {
    var n = e.currentTarget;
    if (n.__cv !== undefined) post(message(n, 'mouseleave', e));
  }

  function forget(n) {
    if (n.__cv !== undefined) nodes.delete(n.__cv);
    if (views.size && views.has(n)) unview(n);
    for (var c = n.firstChild; c; c = c.nextSibling) forget(c);
  }

  function unview(n) {
    views.delete(n);
    due.delete(n);
    if (resized) resized.unobserve(n);
  }

  function report() {
    frame = 0;
    due.forEach(function (v) {
      if (!v.isConnected || v.__cv === undefined) return;
      var sizes = [];
      for (var c = v.firstElementChild; c; c = c.nextElementSibling) {
        var k = c.getAttribute('data-key');
        if (k !== null) sizes.push([k, c.getBoundingClientRect().height]);
      }
      var text = JSON.stringify({
        id: v.__cv, type: 'scroll', value: '', checked: false, clientX: 0,
        scrollTop: v.scrollTop, clientHeight: v.clientHeight, sizes: sizes
      });
      if (sent.get(v) === text) return;
      sent.set(v, text);
      window.webkit.messageHandlers.cv.postMessage(text);
    });
    due.clear();
  }

  function soon(v) {
    due.add(v);
    if (!frame) frame = requestAnimationFrame(report);
  }

  // The view that holds `n` (or is it), if any.
  function viewOf(n) {
    for (; n; n = n.parentNode)
      if (views.has(n)) return n;
    return null;
  }

  // The first child in sight of a scrolled view and its offset from the
  // view's top: a change above it (rows added or grown out of sight) would
  // move what the user looks at, so the view is scrolled back by as much.
  function anchor(v) {
    if (v.scrollTop <= 0) return null;
    var top = v.getBoundingClientRect().top;
    for (var c = v.firstElementChild; c; c = c.nextElementSibling) {
      var r = c.getBoundingClientRect();
      if (r.bottom > top) return { view: v, child: c, at: r.top - top };
    }
    return null;
  }

  function reanchor(a) {
    var v = a.view;
    if (!v.isConnected || a.child.parentNode !== v) return;
    // scrollTop keeps whole pixels: what it could not take is carried to the
    // next time, so that many small moves do not add up to a drift.
    var want = v.scrollTop + (a.child.getBoundingClientRect().top - v.getBoundingClientRect().top - a.at) +
      (v.__cvcarry || 0);
    if (Math.abs(want - v.scrollTop) < 0.01) return;
    v.scrollTop = want;
    var carry = want - v.scrollTop;
    v.__cvcarry = Math.abs(carry) < 1 ? carry : 0;  // more is the list's end, not rounding
  }

  function apply(ops) {
    var touched = views.size ? [] : null;  // views whose subtree this batch changes, with their anchors
    for (var i = 0; i < ops.length; i++) {
      var o = ops[i];
      var n;
      if (touched && touched.length < views.size && o[0] !== 'c' && o[0] !== 't') {
        // Taken before the op: what came before it in the batch left the view's own subtree as it was.
        var v = viewOf(nodes.get(o[1]));
        if (v && !touched.some(function (t) { return t.view === v; })) touched.push({ view: v, anchor: anchor(v) });
      }
      switch (o[0]) {
        case 'c':
          n = o[3] ? document.createElementNS(SVG, o[2]) : document.createElement(o[2]);
          n.__cv = o[1];
          nodes.set(o[1], n);
          break;
        case 't':
          n = document.createTextNode(o[2]);
          n.__cv = o[1];
          nodes.set(o[1], n);
          break;
        case 'a':
          n = nodes.get(o[1]);
          if (n) n.setAttribute(o[2], o[3]);
          break;
        case 'x':
          n = nodes.get(o[1]);
          if (n) n.removeAttribute(o[2]);
          break;
        case 's':
          n = nodes.get(o[1]);
          if (n) n.data = o[2];
          break;
        case 'p':
          n = nodes.get(o[1]);
          if (n) n.appendData(o[2]);
          break;
        case 'h':
          n = nodes.get(o[1]);
          if (n) n.innerHTML = o[2];
          break;
        case 'v':
          n = nodes.get(o[1]);
          if (n && n.value !== o[2]) n.value = o[2];
          break;
        case 'k':
          n = nodes.get(o[1]);
          if (n && n.checked !== o[2]) n.checked = o[2];
          break;
        case 'e':
          n = nodes.get(o[1]);
          if (!n) break;
          var had = (n.__cvm || 0) & (1 << LEAVE);
          var has = o[2] & (1 << LEAVE);
          if (has && !had) n.addEventListener('mouseleave', onLeave);
          if (had && !has) n.removeEventListener('mouseleave', onLeave);
          var scrolls = o[2] & (1 << SCROLL);
          if (scrolls && !views.has(n)) {
            views.add(n);
            if (resized) resized.observe(n);
            soon(n);
          } else if (!scrolls && views.has(n)) {
            unview(n);
          }
          n.__cvm = o[2];
          n.__cvs = !!o[3];
          break;
        case 'i':
          var p = nodes.get(o[1]);
          n = nodes.get(o[2]);
          if (p && n) p.insertBefore(n, o[3] ? nodes.get(o[3]) || null : null);
          break;
        case 'd':
          n = nodes.get(o[1]);
          if (n) {
            forget(n);
            if (n.parentNode) n.parentNode.removeChild(n);
          }
          break;
      }
    }
    if (touched)
      touched.forEach(function (t) {
        if (t.anchor) reanchor(t.anchor);
        soon(t.view);
      });
    if (!painted && ops.length) {
      painted = true;
      requestAnimationFrame(function () {
        requestAnimationFrame(function () { post({ painted: true }); });
      });
    }
  }

  function delegate(type, bit) {
    document.addEventListener(type, function (e) {
      for (var n = e.target; n && n !== document; n = n.parentNode) {
        if (n.__cvm & bit) post(message(n, type, e));
        if (n.__cvs) {
          e.stopPropagation();
          break;
        }
      }
    });
  }
  for (var t = 0; t < LEAVE; t++) delegate(TYPES[t], 1 << t);
  // scroll does not bubble: caught on its way down, for the scrolled element alone.
  document.addEventListener('scroll', function (e) {
    if (views.has(e.target)) soon(e.target);
  }, true);

  document.body.__cv = 0;
  nodes.set(0, document.body);
  Object.defineProperty(window, '__corvane', { value: Object.freeze({ apply: apply }) });
  // After the deferred first.js has run: what it holds comes before
  // anything the program sends once it knows the page is ready.
  document.addEventListener('DOMContentLoaded', function () { post({ ready: true }); });
})();
