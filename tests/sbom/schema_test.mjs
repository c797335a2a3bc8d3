// The release programs' SBOMs against CycloneDX 1.5's published JSON schema.
//   node schema_test.mjs SBOM...
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { cycloneDx15Validator } from './cyclonedx_schema.mjs';

const files = process.argv.slice(2);
if (files.length === 0) throw new Error('usage: node schema_test.mjs SBOM...');
const validate = cycloneDx15Validator();
const errorsOf = (bom) => (validate(bom) ? [] : validate.errors.map((e) => `${e.instancePath} ${e.message}`));

for (const file of files) {
  const bom = JSON.parse(readFileSync(file, 'utf8'));

  test(`${file} is valid CycloneDX 1.5`, () => {
    assert.equal(bom.bomFormat, 'CycloneDX');
    assert.equal(bom.specVersion, '1.5');
    assert.deepEqual(errorsOf(bom), []);
  });

  // The validator is live: the same document with one fault each is refused.
  const faults = {
    'a component without a name': (b) => { delete b.components.find((c) => c.type === 'library').name; },
    'a component of an unknown type': (b) => { b.components[0].type = 'archive'; },
    'a serial number that is not a UUID URN': (b) => { b.serialNumber = 'urn:uuid:not-a-uuid'; },
    'a timestamp that is not a date-time': (b) => { b.metadata.timestamp = '15/12/2026'; },
    'a field the format does not have': (b) => { b.metadata.component.build = 'release'; },
  };
  for (const [what, doctor] of Object.entries(faults)) {
    test(`${file} with ${what} is refused`, () => {
      const copy = structuredClone(bom);
      doctor(copy);
      assert.notDeepEqual(errorsOf(copy), []);
    });
  }
}
