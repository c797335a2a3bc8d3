// The SBOM of a release program lists every Debian package its link used.
//   node link_test.mjs MAP SBOM
//
// Reads the link map on its own, apart from tools/sbom: every archive that
// contributed a member ("Archive member included ..." lines), every object
// and every shared library the linker loaded. Asks dpkg which package ships
// each, at which version, and checks that the SBOM lists exactly those
// packages at those versions. A library linked tomorrow that the SBOM does
// not follow fails here; so does one the SBOM claims but the link never
// used. The check itself is tried on doctored SBOMs too.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, realpathSync } from 'node:fs';
import { isAbsolute, normalize, basename } from 'node:path';

const [mapFile, sbomFile] = process.argv.slice(2);
if (!mapFile || !sbomFile) throw new Error('usage: node link_test.mjs MAP SBOM');

// Absolute paths of the link's inputs from outside the build folder.
export function linkInputs(mapText) {
  const used = new Set();
  const lines = mapText.split('\n');
  const start = lines.indexOf('Archive member included to satisfy reference by file (symbol)');
  if (start >= 0) {
    for (const line of lines.slice(start + 1)) {
      if (/^(Discarded input sections|Allocating common symbols|As-needed library|Memory Configuration)/.test(line)) break;
      const m = /^(\/\S+?\.a)\(/.exec(line);
      if (m) used.add(m[1]);
    }
  }
  for (const line of lines) {
    const m = /^LOAD (\/\S+)$/.exec(line);
    if (m && (/\.o$/.test(m[1]) || /\.so(\.|$)/.test(basename(m[1])))) used.add(m[1]);
  }
  return [...used].filter((p) => isAbsolute(p));
}

// The paths dpkg may know a file by: as the map names it and with its links
// resolved, each with /usr added or taken off (Debian 12 merged /lib into
// /usr/lib; packages still list /lib).
function forms(file) {
  const out = new Set();
  for (const p of [normalize(file), realpathSync(file)]) {
    out.add(p);
    out.add(p.startsWith('/usr/') ? p.slice(4) : `/usr${p}`);
  }
  return [...out];
}

function dpkgOwners(files) {
  const all = [...new Set(files.flatMap(forms))];
  let out;
  try {
    out = execFileSync('dpkg-query', ['-S', ...all], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch (e) {
    out = e.stdout; // exit status 1 when some of the forms are unknown
  }
  const owner = new Map();
  for (const line of out.split('\n')) {
    const i = line.indexOf(': /');
    if (i > 0 && !line.includes(',')) owner.set(line.slice(i + 2), line.slice(0, i));
  }
  return files.map((f) => {
    const p = forms(f).find((x) => owner.has(x));
    if (!p) throw new Error(`no Debian package ships ${f}`);
    return owner.get(p);
  });
}

function dpkgPackages(files) {
  const specs = new Map();
  const owners = dpkgOwners(files);
  for (const [i, f] of files.entries()) {
    const spec = owners[i];
    if (!specs.has(spec)) specs.set(spec, []);
    specs.get(spec).push(f);
  }
  const pkgs = [];
  for (const [spec, used] of specs) {
    const [name, version, arch] = execFileSync('dpkg-query', ['-W', '-f=${Package}\t${Version}\t${Architecture}', spec],
      { encoding: 'utf8' }).split('\t');
    pkgs.push({ name, version, arch, used });
  }
  return pkgs;
}

// What is wrong with `bom` for a link that used `pkgs`: one line per fault.
export function problems(pkgs, bom) {
  const out = [];
  const debs = (bom.components ?? []).filter((c) => (c.purl ?? '').startsWith('pkg:deb/'));
  for (const p of pkgs) {
    const c = debs.find((x) => x.name === p.name);
    if (!c) {
      out.push(`${p.name} (${p.used.join(', ')}) is not in the SBOM`);
      continue;
    }
    if (c.version !== p.version) out.push(`${p.name}: the SBOM says ${c.version}, dpkg ${p.version}`);
    const purl = `pkg:deb/debian/${encodeURIComponent(p.name)}@${encodeURIComponent(p.version).replace(/%3A/g, ':')}` +
      `?arch=${p.arch}&distro=debian-12`;
    if (!c.purl.startsWith(purl)) out.push(`${p.name}: purl ${c.purl}, expected ${purl}[&...]`);
  }
  for (const c of debs) {
    if (!pkgs.some((p) => p.name === c.name)) out.push(`${c.name} is in the SBOM but the link used nothing of it`);
  }
  return out;
}

const pkgs = dpkgPackages(linkInputs(readFileSync(mapFile, 'utf8')));
const bom = JSON.parse(readFileSync(sbomFile, 'utf8'));

test('the link map names Debian libraries (the map is read at all)', () => {
  const names = pkgs.map((p) => p.name);
  for (const n of ['libc6', 'libc6-dev', 'libstdc++-12-dev', 'libssl-dev', 'zlib1g-dev']) assert.ok(names.includes(n), n);
});

test(`${sbomFile} lists every package the link used, at its version, and nothing else`, () => {
  assert.deepEqual(problems(pkgs, bom), []);
});

test('the program is the top component, with its version, commit and hash', () => {
  const top = bom.metadata.component;
  assert.equal(top.type, 'application');
  assert.match(top.version, /\S/);
  assert.ok(top.properties.some((p) => p.name === 'orvanta:git:commit' && /^[0-9a-f]{40}$/.test(p.value)));
  const program = mapFile.replace(/\.map$/, '');
  const sha = execFileSync('sha256sum', [program], { encoding: 'utf8' }).split(' ')[0];
  assert.deepEqual(top.hashes, [{ alg: 'SHA-256', content: sha }]);
});

// The check catches an SBOM that does not follow the link.
const libssl = pkgs.find((p) => p.used.some((f) => basename(f) === 'libssl.a'));
const doctored = {
  'without the package libssl.a came from': (b) => { b.components = b.components.filter((c) => c.name !== libssl.name); },
  'without glibc': (b) => { b.components = b.components.filter((c) => c.name !== 'libc6'); },
  'with another zlib version': (b) => { b.components.find((c) => c.name === 'zlib1g-dev').version = '1:1.2.11.dfsg-2'; },
  'with a package the link never used': (b) => {
    b.components.push({ type: 'library', name: 'libcurl4-openssl-dev', version: '7.88.1-10', purl: 'pkg:deb/debian/libcurl4-openssl-dev@7.88.1-10?arch=amd64&distro=debian-12' });
  },
};
for (const [what, doctor] of Object.entries(doctored)) {
  test(`an SBOM ${what} fails the check`, () => {
    assert.ok(libssl, 'the link used libssl.a');
    const copy = structuredClone(bom);
    doctor(copy);
    assert.equal(problems(pkgs, copy).length, 1, problems(pkgs, copy).join('\n'));
  });
}
