// Builds the editor page: makes the "fontaudio" face with fontTools, then
// bundles the page with Vite into one ES module.
//
//   node resources/ui-src/build.mjs [--output FILE] [--work-dir DIR]
//
// `npm run build` writes resources/ui.js, with its intermediate files under
// out/ui-build/. The CMake build gives each build folder its own FILE and DIR,
// so that several build folders of one source tree never write the same file.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../..');

const { values: options } = parseArgs({
    options: {
        output: { type: 'string', default: path.join(repoRoot, 'resources/ui.js') },
        'work-dir': { type: 'string', default: path.join(repoRoot, 'out/ui-build') },
    },
});
const output = path.resolve(options.output);
const workDir = path.resolve(options['work-dir']);
const fontaudioPath = path.resolve(process.env.PENTAMOR_FONTAUDIO || path.join(workDir, 'fontaudio.woff'));

// The bundle names source paths relative to the working folder (in module
// comments, and in the components' style hashes): it is always the source
// tree, before Vite is loaded, so that the page's bytes do not depend on
// where it is built from.
process.chdir(repoRoot);
const { build } = await import('vite');
const { makeConfig } = await import('./vite.config.mjs');

function findPython() {
    const candidates = [process.env.PYTHON, '/usr/bin/python3', 'python3'].filter(Boolean);
    for (const candidate of candidates) {
        const probe = spawnSync(candidate, ['-c', 'import fontTools'], { stdio: 'ignore' });
        if (probe.status === 0) return candidate;
    }
    throw new Error('No Python with fontTools found: install Debian\'s fonttools package (python3-fonttools)');
}

fs.mkdirSync(path.dirname(fontaudioPath), { recursive: true });
const made = spawnSync(findPython(), [path.join(here, 'tools/make-fontaudio.py'), fontaudioPath], { stdio: 'inherit' });
if (made.status !== 0) throw new Error('Making the fontaudio face failed');

// Kept in memory: the output folder, which the module comments are relative
// to as well, is always the same one, and nothing is written there.
const config = makeConfig({ outDir: path.join(repoRoot, 'out/ui-build/dist'), fontaudioPath });
config.build.write = false;
const results = [await build({ ...config, configFile: false })].flat();
const page = results.flatMap((result) => result.output).find((file) => file.fileName === 'ui.js');
if (!page) throw new Error('The page build made no ui.js');

// Written under a temporary name and renamed, so that a reader of FILE never
// sees half a page.
fs.mkdirSync(path.dirname(output), { recursive: true });
const partial = `${output}.${process.pid}.partial`;
fs.writeFileSync(partial, page.code);
fs.renameSync(partial, output);
console.log(`built ${path.relative(process.cwd(), output)} (${fs.statSync(output).size} bytes)`);
