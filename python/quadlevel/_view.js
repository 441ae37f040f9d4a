"use strict";
function quadlevelView() {
  const data = JSON.parse(document.getElementById("quadlevel-data").textContent);

  function decode(text, Type) {
    const raw = atob(text);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return new Type(bytes.buffer);
  }

  const meshes = { before: decode(data.before, Float32Array), after: decode(data.after, Float32Array) };
  const sizes = decode(data.sizes, data.sizesWide ? Uint32Array : Uint8Array);
  const faceCorners = decode(data.corners, Uint32Array); // every face's corners in turn
  // Each face as a fan of triangles from its first corner, the face of each triangle, and
  // every edge once.
  let triangleCount = 0;
  for (let f = 0; f < data.faces; f++) triangleCount += sizes[f] - 2;
  const tris = new Uint32Array(triangleCount * 3);
  const owner = new Uint32Array(triangleCount);
  const seen = new Set();
  const edgePairs = [];
  const vertexCount = meshes.before.length / 3;
  for (let f = 0, at = 0, t = 0; f < data.faces; at += sizes[f], f++) {
    const k = sizes[f];
    for (let i = 1; i + 1 < k; i++, t++) {
      tris[t * 3] = faceCorners[at];
      tris[t * 3 + 1] = faceCorners[at + i];
      tris[t * 3 + 2] = faceCorners[at + i + 1];
      owner[t] = f;
    }
    for (let i = 0; i < k; i++) {
      const a = faceCorners[at + i], b = faceCorners[at + ((i + 1) % k)];
      const key = Math.min(a, b) * vertexCount + Math.max(a, b);
      if (!seen.has(key)) { seen.add(key); edgePairs.push(a, b); }
    }
  }
  seen.clear();
  const edgeList = Uint32Array.from(edgePairs);
  const values = {};
  for (const name in data.values) values[name] = decode(data.values[name], Float32Array);
  const marks = new Uint8Array(data.faces); // 1: cannot move, 2: folded
  for (const f of data.unreachable) marks[f] = 1;
  for (const f of data.folded) marks[f] = 2;
  const MARK_COLOURS = { 1: [1.0, 0.0, 1.0], 2: [0.0, 0.9, 1.0] };
  const TRIANGLE = [0.78, 0.78, 0.78];

  // Colour maps as stops evenly spaced from 0 to 1.
  const MAPS = {
    viridis: [[0.267, 0.005, 0.329], [0.283, 0.141, 0.458], [0.254, 0.265, 0.530], [0.207, 0.372, 0.553],
      [0.164, 0.471, 0.558], [0.128, 0.567, 0.551], [0.135, 0.659, 0.518], [0.267, 0.749, 0.441],
      [0.478, 0.821, 0.318], [0.741, 0.873, 0.150], [0.993, 0.906, 0.144]],
    magma: [[0.988, 0.992, 0.749], [0.996, 0.788, 0.553], [0.992, 0.584, 0.404], [0.945, 0.376, 0.365],
      [0.804, 0.251, 0.443], [0.620, 0.180, 0.498], [0.447, 0.122, 0.506], [0.275, 0.063, 0.443],
      [0.110, 0.063, 0.267], [0.001, 0.000, 0.016]],
    diverging: [[0.020, 0.188, 0.380], [0.129, 0.400, 0.675], [0.263, 0.576, 0.765], [0.573, 0.773, 0.871],
      [0.820, 0.898, 0.941], [0.969, 0.969, 0.969], [0.992, 0.859, 0.780], [0.957, 0.647, 0.510],
      [0.839, 0.376, 0.302], [0.698, 0.094, 0.169], [0.404, 0.000, 0.122]],
  };
  function mapColour(stops, t) {
    t = Math.min(1, Math.max(0, t)) * (stops.length - 1);
    const i = Math.min(stops.length - 2, Math.floor(t));
    const u = t - i;
    const a = stops[i], b = stops[i + 1];
    return [a[0] + u * (b[0] - a[0]), a[1] + u * (b[1] - a[1]), a[2] + u * (b[2] - a[2])];
  }
  function fmt(x) {
    if (x === null || x === undefined || Number.isNaN(x)) return "-";
    if (x === 0) return "0";
    const a = Math.abs(x);
    return a >= 1e-3 && a < 1e4 ? x.toPrecision(3) : x.toExponential(2);
  }
  function tickText(x) {
    const e = Math.round(Math.log10(x));
    if (x > 0 && Math.abs(x / Math.pow(10, e) - 1) < 1e-6) {
      return e < -3 || e > 3 ? `1e${e}` : String(Number(x.toPrecision(1)));
    }
    return fmt(x);
  }
  function finiteMax(array) {
    let top = 0;
    for (let i = 0; i < array.length; i++) if (array[i] > top && Number.isFinite(array[i])) top = array[i];
    return top;
  }

  // What each colouring shows: the value of face f on the mesh shown, a position on the
  // colour bar (0..1) for a value, and its ticks.
  const [pLow, pTop] = data.planarityRange;
  const logSpan = Math.log10(pTop / pLow);
  const edgeExtreme = (f) => {
    const lo = values.shortest[f], hi = values.longest[f];
    if (Number.isNaN(lo)) return NaN;
    return Math.abs(Math.log(lo)) >= Math.abs(Math.log(hi)) ? lo : hi;
  };
  let edgeReach = 0;
  for (let f = 0; f < data.faces; f++) {
    const e = edgeExtreme(f);
    if (Number.isFinite(e) && e > 0) edgeReach = Math.max(edgeReach, Math.abs(Math.log10(e)));
  }
  edgeReach = Math.max(edgeReach, 0.01);
  const moveTop = finiteMax(values.move) || 1;
  const surfaceTop = finiteMax(values.surface) || 1;
  const COLOURINGS = {
    planarity: {
      map: MAPS.viridis, label: "planarity: distance between the diagonal lines / mean diagonal length (log scale)",
      value: (f, mesh) => (mesh === "before" ? values.planarityBefore : values.planarityAfter)[f],
      at: (v) => (v > 0 ? Math.log10(v / pLow) / logSpan : 0),
      ticks: () => logTicks(pLow, pTop), mark: data.tolerance,
    },
    move: {
      map: MAPS.magma, label: "mean move of the corners / mean edge length of the input",
      value: (f) => values.move[f], at: (v) => v / moveTop, ticks: () => linearTicks(moveTop),
    },
    surface: {
      map: MAPS.magma, label: "mean distance of the corners to the input surface / mean edge length",
      value: (f) => values.surface[f], at: (v) => v / surfaceTop, ticks: () => linearTicks(surfaceTop),
    },
    edges: {
      map: MAPS.diverging, label: "edge length after / before: the face's edge furthest from 1 (log scale)",
      value: (f) => edgeExtreme(f), at: (v) => 0.5 + Math.log10(v) / (2 * edgeReach),
      ticks: () => logTicks(Math.pow(10, -edgeReach), Math.pow(10, edgeReach)), mark: 1,
    },
  };
  function logTicks(low, top) {
    const out = [];
    const a = Math.ceil(Math.log10(low) - 1e-9), b = Math.floor(Math.log10(top) + 1e-9);
    const step = Math.max(1, Math.ceil((b - a + 1) / 7));
    for (let e = a; e <= b; e += step) out.push(Math.pow(10, e));
    if (out.length < 2) out.splice(0, out.length, low, top);
    return out;
  }
  function linearTicks(top) {
    return [0, 0.25, 0.5, 0.75, 1].map((u) => u * top);
  }

  // State of the controls.
  const state = {
    show: "after", colour: data.colour, edges: data.drawEdges, marks: true,
    up: data.up, rotation: [1, 0, 0, 0, 1, 0, 0, 0, 1], distance: 2.8, pan: [0, 0],
  };
  const byId = (id) => document.getElementById(id);
  byId("heading").textContent = data.title;
  byId("colour").value = state.colour;
  byId("edges").checked = state.edges;
  byId("up").value = state.up;

  const canvas = byId("view");
  const gl = canvas.getContext("webgl", { alpha: false, antialias: true, preserveDrawingBuffer: true });
  if (!gl) {
    const message = byId("message");
    message.style.display = "block";
    message.textContent = "This browser cannot draw WebGL, which the 3-D view needs.";
    document.body.dataset.ready = "no webgl";
    return;
  }

  function shader(type, source) {
    const s = gl.createShader(type);
    gl.shaderSource(s, source);
    gl.compileShader(s);
    if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(s));
    return s;
  }
  function program(vertex, fragment) {
    const p = gl.createProgram();
    gl.attachShader(p, shader(gl.VERTEX_SHADER, vertex));
    gl.attachShader(p, shader(gl.FRAGMENT_SHADER, fragment));
    gl.linkProgram(p);
    if (!gl.getProgramParameter(p, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(p));
    return p;
  }
  const VERTEX = `
    attribute vec3 position; attribute vec3 normal; attribute vec3 colour;
    #define FOCAL 2.5
    uniform mat3 rotation; uniform vec3 shift; uniform float scale, distance, aspect;
    varying vec3 shade;
    void main() {
      // The mesh fits a unit sphere; the eye looks down -z at the given distance.
      vec3 p = rotation * (position * scale) + shift;
      float w = distance - p.z;
      float near = max(distance - 1.5, 0.01), far = distance + 1.5;
      float z = ((far + near) * w - 2.0 * far * near) / (far - near);
      // The unit sphere fits the shorter side of the pane.
      vec2 fit = aspect >= 1.0 ? vec2(FOCAL / aspect, FOCAL) : vec2(FOCAL, FOCAL * aspect);
      gl_Position = vec4(p.x * fit.x, p.y * fit.y, z, w);
      float light = abs((rotation * normal).z);
      shade = colour * (0.35 + 0.65 * light);
    }`;
  const FRAGMENT = `precision mediump float; varying vec3 shade;
    uniform float alpha; void main() { gl_FragColor = vec4(shade, alpha); }`;
  const PICK = `precision mediump float; varying vec3 shade;
    uniform float alpha; void main() { gl_FragColor = vec4(shade, 1.0); }`;
  const faceProgram = program(VERTEX, FRAGMENT);
  const pickProgram = program(VERTEX.replace("shade = colour * (0.35 + 0.65 * light);", "shade = colour;"), PICK);

  // Every triangle corner on its own, so that each face has one flat colour and normal.
  const corners = tris.length;
  function triangleArrays(points) {
    const pos = new Float32Array(corners * 3), nor = new Float32Array(corners * 3);
    for (let t = 0; t < corners; t += 3) {
      const a = tris[t] * 3, b = tris[t + 1] * 3, c = tris[t + 2] * 3;
      const ux = points[b] - points[a], uy = points[b + 1] - points[a + 1], uz = points[b + 2] - points[a + 2];
      const vx = points[c] - points[a], vy = points[c + 1] - points[a + 1], vz = points[c + 2] - points[a + 2];
      let nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
      const n = Math.hypot(nx, ny, nz) || 1;
      nx /= n; ny /= n; nz /= n;
      for (let k = 0; k < 3; k++) {
        const i = tris[t + k] * 3, o = (t + k) * 3;
        pos[o] = points[i]; pos[o + 1] = points[i + 1]; pos[o + 2] = points[i + 2];
        nor[o] = nx; nor[o + 1] = ny; nor[o + 2] = nz;
      }
    }
    return { pos, nor };
  }
  function buffer(array) {
    const b = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, b);
    gl.bufferData(gl.ARRAY_BUFFER, array, gl.STATIC_DRAW);
    return b;
  }
  // Pick colours: face index + 1 in the red, green and blue bytes (0 is the background).
  const pickColours = new Float32Array(corners * 3);
  for (let t = 0; t < corners; t++) {
    const id = owner[Math.floor(t / 3)] + 1;
    pickColours[t * 3] = (id & 255) / 255;
    pickColours[t * 3 + 1] = ((id >> 8) & 255) / 255;
    pickColours[t * 3 + 2] = ((id >> 16) & 255) / 255;
  }
  const pickBuffer = buffer(pickColours);
  const drawn = {};
  for (const name of ["before", "after"]) {
    const { pos, nor } = triangleArrays(meshes[name]);
    const lines = new Float32Array(edgeList.length * 3);
    for (let e = 0; e < edgeList.length; e++) {
      const i = edgeList[e] * 3;
      lines[e * 3] = meshes[name][i]; lines[e * 3 + 1] = meshes[name][i + 1]; lines[e * 3 + 2] = meshes[name][i + 2];
    }
    drawn[name] = { pos: buffer(pos), nor: buffer(nor), colour: gl.createBuffer(), lines: buffer(lines) };
  }
  const lineNormals = buffer(new Float32Array(edgeList.length * 3)); // dark lines: no light
  const lineColours = buffer(new Float32Array(edgeList.length * 3));

  function faceColour(f, mesh) {
    if (state.marks && marks[f]) return MARK_COLOURS[marks[f]];
    const c = COLOURINGS[state.colour];
    const v = c.value(f, mesh);
    if (state.colour === "planarity" && sizes[f] < 4) return TRIANGLE;
    if (!Number.isFinite(v)) return TRIANGLE;
    return mapColour(c.map, c.at(v));
  }
  function recolour() {
    for (const name of ["before", "after"]) {
      const colours = new Float32Array(corners * 3);
      const cache = new Float32Array(data.faces * 3);
      for (let f = 0; f < data.faces; f++) cache.set(faceColour(f, name), f * 3);
      for (let t = 0; t < corners; t++) {
        const f = owner[Math.floor(t / 3)] * 3;
        colours[t * 3] = cache[f]; colours[t * 3 + 1] = cache[f + 1]; colours[t * 3 + 2] = cache[f + 2];
      }
      gl.bindBuffer(gl.ARRAY_BUFFER, drawn[name].colour);
      gl.bufferData(gl.ARRAY_BUFFER, colours, gl.STATIC_DRAW);
    }
    drawScale();
  }

  function attribute(prog, name, buf) {
    const at = gl.getAttribLocation(prog, name);
    if (at < 0) return;
    gl.bindBuffer(gl.ARRAY_BUFFER, buf);
    gl.enableVertexAttribArray(at);
    gl.vertexAttribPointer(at, 3, gl.FLOAT, false, 0, 0);
  }
  function uniforms(prog, aspect, alpha) {
    gl.uniformMatrix3fv(gl.getUniformLocation(prog, "rotation"), false, state.rotation);
    gl.uniform3f(gl.getUniformLocation(prog, "shift"), state.pan[0], state.pan[1], 0);
    gl.uniform1f(gl.getUniformLocation(prog, "scale"), 1 / data.radius);
    gl.uniform1f(gl.getUniformLocation(prog, "distance"), state.distance);
    gl.uniform1f(gl.getUniformLocation(prog, "aspect"), aspect);
    gl.uniform1f(gl.getUniformLocation(prog, "alpha"), alpha);
  }
  function panes() {
    const w = canvas.width, h = canvas.height;
    if (state.show === "both") {
      const half = Math.floor(w / 2);
      return [{ mesh: "before", x: 0, w: half }, { mesh: "after", x: half, w: w - half }].map((p) => ({ ...p, h }));
    }
    return [{ mesh: state.show, x: 0, w, h }];
  }
  function drawPanes(picking) {
    gl.enable(gl.DEPTH_TEST);
    gl.enable(gl.SCISSOR_TEST);
    for (const pane of panes()) {
      gl.viewport(pane.x, 0, pane.w, pane.h);
      gl.scissor(pane.x, 0, pane.w, pane.h);
      gl.clearColor(picking ? 0 : 1, picking ? 0 : 1, picking ? 0 : 1, 1);
      gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
      const aspect = pane.w / pane.h;
      const prog = picking ? pickProgram : faceProgram;
      const mesh = drawn[pane.mesh];
      gl.useProgram(prog);
      uniforms(prog, aspect, 1);
      attribute(prog, "position", mesh.pos);
      attribute(prog, "normal", mesh.nor);
      attribute(prog, "colour", picking ? pickBuffer : mesh.colour);
      gl.disable(gl.BLEND);
      gl.enable(gl.POLYGON_OFFSET_FILL);
      gl.polygonOffset(1, 1);
      gl.drawArrays(gl.TRIANGLES, 0, corners);
      gl.disable(gl.POLYGON_OFFSET_FILL);
      if (!picking && state.edges && edgeList.length) {
        gl.enable(gl.BLEND);
        gl.blendFunc(gl.SRC_ALPHA, gl.ONE_MINUS_SRC_ALPHA);
        uniforms(prog, aspect, 0.35);
        attribute(prog, "position", mesh.lines);
        attribute(prog, "normal", lineNormals);
        attribute(prog, "colour", lineColours);
        gl.drawArrays(gl.LINES, 0, edgeList.length);
      }
    }
    gl.disable(gl.SCISSOR_TEST);
  }
  let pending = false;
  function draw() {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => {
      pending = false;
      drawPanes(false);
      document.body.dataset.frames = String(Number(document.body.dataset.frames || 0) + 1);
    });
  }

  // Picking draws face numbers into an offscreen target the size of the canvas, 8 bits a
  // channel, which holds them exactly.
  let target = null;
  function pickTarget() {
    if (target && target.w === canvas.width && target.h === canvas.height) return target;
    if (target) {
      gl.deleteFramebuffer(target.fb);
      gl.deleteTexture(target.texture);
      gl.deleteRenderbuffer(target.depth);
    }
    const fb = gl.createFramebuffer(), texture = gl.createTexture(), depth = gl.createRenderbuffer();
    gl.bindTexture(gl.TEXTURE_2D, texture);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, canvas.width, canvas.height, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.bindRenderbuffer(gl.RENDERBUFFER, depth);
    gl.renderbufferStorage(gl.RENDERBUFFER, gl.DEPTH_COMPONENT16, canvas.width, canvas.height);
    gl.bindFramebuffer(gl.FRAMEBUFFER, fb);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, texture, 0);
    gl.framebufferRenderbuffer(gl.FRAMEBUFFER, gl.DEPTH_ATTACHMENT, gl.RENDERBUFFER, depth);
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    target = { fb, texture, depth, w: canvas.width, h: canvas.height };
    return target;
  }
  function pick(x, y) {
    const t = pickTarget();
    gl.bindFramebuffer(gl.FRAMEBUFFER, t.fb);
    drawPanes(true);
    const pixel = new Uint8Array(4);
    gl.readPixels(x, y, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    return pixel[0] + (pixel[1] << 8) + (pixel[2] << 16) - 1;
  }

  function drawScale() {
    const c = COLOURINGS[state.colour];
    const bar = byId("scale"), ctx = bar.getContext("2d");
    const top = 10, bottom = bar.height - 10, x = 8, w = 22;
    ctx.clearRect(0, 0, bar.width, bar.height);
    for (let y = top; y < bottom; y++) {
      const rgb = mapColour(c.map, 1 - (y - top) / (bottom - top));
      ctx.fillStyle = `rgb(${rgb.map((v) => Math.round(v * 255)).join(",")})`;
      ctx.fillRect(x, y, w, 1);
    }
    ctx.strokeStyle = "#555";
    ctx.strokeRect(x, top, w, bottom - top);
    ctx.fillStyle = "#222";
    ctx.font = "11px sans-serif";
    ctx.textBaseline = "middle";
    const yOf = (v) => bottom - Math.min(1, Math.max(0, c.at(v))) * (bottom - top);
    for (const v of c.ticks()) {
      const y = yOf(v);
      ctx.fillRect(x + w, y, 4, 1);
      ctx.fillText(tickText(v), x + w + 7, y);
    }
    if (c.mark !== undefined && c.mark !== null) {
      const y = yOf(c.mark);
      ctx.fillStyle = "#d62728";
      ctx.fillRect(x - 6, y - 1, w + 12, 3);
      const text = state.colour === "planarity" ? `tolerance ${tickText(c.mark)}` : "unchanged";
      ctx.fillText(text, x + w + 7, y + 11);
      document.body.dataset.scaleMark = text;
    } else {
      document.body.dataset.scaleMark = "";
    }
    byId("scaleLabel").textContent = c.label;
    const legend = byId("legend");
    legend.innerHTML = "";
    const entries = [];
    if (data.unreachable.length) entries.push([MARK_COLOURS[1], `${data.unreachable.length} faces that cannot move`]);
    if (data.folded.length) entries.push([MARK_COLOURS[2], `${data.folded.length} folded faces`]);
    let triangles = 0;
    for (let f = 0; f < data.faces; f++) if (sizes[f] < 4) triangles++;
    if (triangles && state.colour === "planarity") entries.push([TRIANGLE, "triangles: always planar"]);
    for (const [rgb, text] of entries) {
      const row = document.createElement("div");
      const swatch = document.createElement("span");
      swatch.style.background = `rgb(${rgb.map((v) => Math.round(v * 255)).join(",")})`;
      row.append(swatch, document.createTextNode(text));
      legend.append(row);
    }
  }

  function labels() {
    const box = byId("labels");
    box.innerHTML = "";
    for (const pane of panes()) {
      const div = document.createElement("div");
      const v = pane.mesh === "before" ? values.planarityBefore : values.planarityAfter;
      div.textContent = `${pane.mesh}: largest planarity ${fmt(finiteMax(v))}`;
      box.append(div);
    }
  }

  function resize() {
    const ratio = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(canvas.clientWidth * ratio));
    const h = Math.max(1, Math.round(canvas.clientHeight * ratio));
    if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
    draw();
  }

  // Turning: a drag turns the mesh about the screen's axes, so every side can be seen.
  function turn(dx, dy) {
    const a = dx * 0.01, b = dy * 0.01;
    const ry = [Math.cos(a), 0, -Math.sin(a), 0, 1, 0, Math.sin(a), 0, Math.cos(a)];
    const rx = [1, 0, 0, 0, Math.cos(b), Math.sin(b), 0, -Math.sin(b), Math.cos(b)];
    state.rotation = multiply(rx, multiply(ry, state.rotation));
  }
  function multiply(a, b) { // column-major 3x3: a * b
    const out = new Array(9);
    for (let c = 0; c < 3; c++) for (let r = 0; r < 3; r++) {
      out[c * 3 + r] = a[r] * b[c * 3] + a[3 + r] * b[c * 3 + 1] + a[6 + r] * b[c * 3 + 2];
    }
    return out;
  }
  function resetView() {
      // The chosen axis up, seen from the front and somewhat above.
    state.rotation = state.up === "z" ? [1, 0, 0, 0, 0, -1, 0, 1, 0] : [1, 0, 0, 0, 1, 0, 0, 0, 1];
    turn(-50, 0);
    turn(0, 45);
    state.distance = 2.8;
    state.pan = [0, 0];
    draw();
  }

  let drag = null, hoverPending = false, lastMove = null;
  canvas.addEventListener("contextmenu", (e) => e.preventDefault());
  canvas.addEventListener("mousedown", (e) => {
    drag = { x: e.clientX, y: e.clientY, pan: e.shiftKey || e.button === 2 };
    canvas.style.cursor = "grabbing";
  });
  window.addEventListener("mouseup", () => { drag = null; canvas.style.cursor = "grab"; });
  const tip = byId("tip");
  canvas.addEventListener("mousemove", (e) => {
    if (drag) {
      const dx = e.clientX - drag.x, dy = e.clientY - drag.y;
      drag.x = e.clientX; drag.y = e.clientY;
      if (drag.pan) {
        const s = 2 / (2.5 * canvas.clientHeight) * state.distance;
        state.pan[0] += dx * s; state.pan[1] -= dy * s;
      } else {
        turn(dx, dy);
      }
      tip.style.display = "none";
      draw();
      return;
    }
    if (!hoverPending) requestAnimationFrame(() => { hover(lastMove); hoverPending = false; });
    hoverPending = true;
    lastMove = e;
  });
  canvas.addEventListener("mouseleave", () => { tip.style.display = "none"; });
  canvas.addEventListener("wheel", (e) => {
    e.preventDefault();
    state.distance = Math.min(50, Math.max(1.05, state.distance * Math.exp(e.deltaY * 0.001)));
    draw();
  }, { passive: false });

  function hover(e) {
    const box = canvas.getBoundingClientRect();
    const ratio = canvas.width / box.width;
    const x = Math.floor((e.clientX - box.left) * ratio);
    const y = canvas.height - 1 - Math.floor((e.clientY - box.top) * ratio);
    const f = pick(x, y);
    if (f < 0 || f >= data.faces) { tip.style.display = "none"; return; }
    const pane = panes().find((p) => x >= p.x && x < p.x + p.w);
    const rows = [`face ${f} (${sizes[f]} corners)${pane && state.show === "both" ? ", " + pane.mesh : ""}`];
    if (sizes[f] >= 4) {
      rows.push(`planarity before ${fmt(values.planarityBefore[f])}`);
      rows.push(`planarity after  ${fmt(values.planarityAfter[f])}`);
    } else {
      rows.push("triangle: always planar");
    }
    rows.push(`move             ${fmt(values.move[f])} x mean edge`);
    rows.push(`off the surface  ${fmt(values.surface[f])} x mean edge`);
    rows.push(`edges after/before ${fmt(values.shortest[f])} to ${fmt(values.longest[f])}`);
    if (marks[f] === 1) rows.push("its corners cannot move");
    if (marks[f] === 2) rows.push("folded");
    tip.textContent = rows.join("\n");
    tip.style.display = "block";
    // Beside the pointer, on the side with room for it.
    const left = e.clientX - box.left, top = e.clientY - box.top;
    tip.style.left = `${left + 14 + tip.offsetWidth < box.width ? left + 14 : Math.max(0, left - 14 - tip.offsetWidth)}px`;
    tip.style.top = `${top + 14 + tip.offsetHeight < box.height ? top + 14 : Math.max(0, top - 14 - tip.offsetHeight)}px`;
    document.body.dataset.hovered = String(f);
  }

  byId("show").addEventListener("change", (e) => { state.show = e.target.value; labels(); draw(); });
  byId("colour").addEventListener("change", (e) => { state.colour = e.target.value; recolour(); draw(); });
  byId("edges").addEventListener("change", (e) => { state.edges = e.target.checked; draw(); });
  byId("marks").addEventListener("change", (e) => { state.marks = e.target.checked; recolour(); draw(); });
  byId("up").addEventListener("change", (e) => { state.up = e.target.value; resetView(); });
  byId("reset").addEventListener("click", resetView);
  window.addEventListener("resize", resize);

  recolour();
  labels();
  resetView();
  resize();
  document.body.dataset.ready = "yes";
}
try {
  quadlevelView();
} catch (error) {
  // Said on the page too, so that nobody waits for a view that will not come.
  document.body.dataset.ready = `error: ${error.message}`;
  throw error;
}
