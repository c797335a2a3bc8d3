// tools/sbom's output is a function of its inputs: written twice it is the
// same file, its timestamp is the commit's (or SOURCE_DATE_EPOCH's), and its
// serial number follows the content rather than chance. A link that used a
// file no Debian package ships gets no SBOM at all.
//   node writer_test.mjs WRITER PROGRAM SOURCE_DIR
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [writer, program, sourceDir] = process.argv.slice(2);
if (!writer || !program || !sourceDir) throw new Error('usage: node writer_test.mjs WRITER PROGRAM SOURCE_DIR');

const dir = mkdtempSync(join(tmpdir(), 'orvanta-sbom-'));
process.on('exit', () => rmSync(dir, { recursive: true, force: true }));

function write(name, epoch) {
  const env = { ...process.env };
  delete env.SOURCE_DATE_EPOCH;
  if (epoch !== undefined) env.SOURCE_DATE_EPOCH = String(epoch);
  const out = join(dir, name);
  execFileSync(writer, ['--map', `${program}.map`, '--binary', program, '--source-dir', sourceDir, '--output', out],
    { env, stdio: ['ignore', 'inherit', 'inherit'] });
  return readFileSync(out, 'utf8');
}

const first = write('a.cdx.json');
const second = write('b.cdx.json');
const dated = write('c.cdx.json', 86400);

test('written twice, the SBOM is the same bytes', () => {
  assert.equal(first, second);
});

test('the timestamp is the commit time', () => {
  const commitTime = Number(execFileSync('git', ['-C', sourceDir, 'log', '-1', '--format=%ct'], { encoding: 'utf8' }));
  assert.equal(JSON.parse(first).metadata.timestamp, new Date(commitTime * 1000).toISOString().replace('.000Z', 'Z'));
});

test('SOURCE_DATE_EPOCH sets the timestamp, and the serial number follows the content', () => {
  const a = JSON.parse(first);
  const c = JSON.parse(dated);
  assert.equal(c.metadata.timestamp, '1970-01-02T00:00:00Z');
  assert.match(a.serialNumber, /^urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.notEqual(c.serialNumber, a.serialNumber);
  delete a.serialNumber; delete c.serialNumber;
  c.metadata.timestamp = a.metadata.timestamp;
  assert.deepEqual(c, a);
});

test('components are sorted by purl, each once', () => {
  const refs = JSON.parse(first).components.map((c) => c['bom-ref']);
  assert.deepEqual(refs, [...new Set(refs)].sort((x, y) => (x < y ? -1 : x > y ? 1 : 0)));
});

test('a link that used a file no package ships fails, and writes nothing', () => {
  const stray = join(dir, 'stray.o');
  writeFileSync(stray, '');
  const map = join(dir, 'stray.map');
  writeFileSync(map, `${readFileSync(`${program}.map`, 'utf8')}\nLOAD ${stray}\n`);
  const out = join(dir, 'stray.cdx.json');
  let failed = false;
  try {
    execFileSync(writer, ['--map', map, '--binary', program, '--source-dir', sourceDir, '--output', out],
      { stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (e) {
    failed = true;
    assert.match(e.stderr.toString(), new RegExp(`no Debian package .* ships what the link used: ${stray}`));
  }
  assert.ok(failed, 'the writer accepted a file no package ships');
  assert.equal(existsSync(out), false);
});
