// CycloneDX 1.5's published JSON schema, read offline from the files the
// @cyclonedx/cyclonedx-library package ships, compiled with Ajv.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import Ajv from 'ajv';
import addFormats from 'ajv-formats';
import addFormats2019 from 'ajv-formats-draft2019';

const require = createRequire(import.meta.url);

export function cycloneDx15Validator() {
  const dir = join(dirname(require.resolve('@cyclonedx/cyclonedx-library/package.json')), 'res', 'schema');
  const read = (f) => JSON.parse(readFileSync(join(dir, f), 'utf8'));
  // strict off: the published schemas carry keywords of their own
  // ("meta:enum"); every standard keyword is still enforced.
  const ajv = new Ajv({ strict: false, allErrors: true });
  addFormats(ajv);
  addFormats2019(ajv, { formats: ['idn-email', 'iri-reference'] });
  // The BOM schema refers to its companions by their file names in the
  // package (spdx.SNAPSHOT.schema.json): register them under those.
  for (const f of ['spdx.SNAPSHOT.schema.json', 'jsf-0.82.SNAPSHOT.schema.json']) {
    const schema = read(f);
    schema.$id = `http://cyclonedx.org/schema/${f}`;
    ajv.addSchema(schema);
  }
  return ajv.compile(read('bom-1.5.SNAPSHOT.schema.json'));
}
