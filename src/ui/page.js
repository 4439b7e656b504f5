// The page side of the renderer: applies patch operations sent by the
// program and sends events back. Nodes are known by number; document.body
// is 0. Text only ever becomes text nodes and attribute values go through
// setAttribute; "h" (innerHTML) is used for the highlighter's raw nodes alone.
(function () {
  'use strict';
  var SVG = 'http://www.w3.org/2000/svg';
  var TYPES = ['click', 'input', 'change', 'mousedown', 'mousemove', 'mouseup', 'mouseleave'];
  var LEAVE = 6;
  var nodes = new Map();
  var painted = false;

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
    for (var c = n.firstChild; c; c = c.nextSibling) forget(c);
  }

  function apply(ops) {
    for (var i = 0; i < ops.length; i++) {
      var o = ops[i];
      var n;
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

  document.body.__cv = 0;
  nodes.set(0, document.body);
  Object.defineProperty(window, '__corvane', { value: Object.freeze({ apply: apply }) });
  // After the deferred first.js has run: what it holds comes before
  // anything the program sends once it knows the page is ready.
  document.addEventListener('DOMContentLoaded', function () { post({ ready: true }); });
})();
