// `npm run build`: makes the "fontaudio" face with fontTools, then builds
// resources/ui.js with Vite.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

const here = path.dirname(fileURLToPath(import.meta.url));
const config = await import('./vite.config.mjs');

function findPython() {
    const candidates = [process.env.PYTHON, '/usr/bin/python3', 'python3'].filter(Boolean);
    for (const candidate of candidates) {
        const probe = spawnSync(candidate, ['-c', 'import fontTools'], { stdio: 'ignore' });
        if (probe.status === 0) return candidate;
    }
    throw new Error('No Python with fontTools found: install Debian\'s fonttools package (python3-fonttools)');
}

fs.mkdirSync(path.dirname(config.fontaudioPath), { recursive: true });
const made = spawnSync(findPython(), [path.join(here, 'tools/make-fontaudio.py'), config.fontaudioPath], { stdio: 'inherit' });
if (made.status !== 0) throw new Error('Making the fontaudio face failed');

await build({ configFile: path.join(here, 'vite.config.mjs') });
const output = path.resolve(here, '../ui.js');
fs.copyFileSync(path.join(config.buildOutputDir, 'ui.js'), output);
console.log(`built ${path.relative(process.cwd(), output)} (${fs.statSync(output).size} bytes)`);
