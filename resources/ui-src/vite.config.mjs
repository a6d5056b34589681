// Builds the editor page into one ES module, ui.js, with its styles injected
// by the components and its fonts embedded as base64 text. build.mjs runs it
// with the folders of its build; as a config file of its own it builds into
// out/ui-build/.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../..');
const require = createRequire(import.meta.url);


function packageFile(pkg, file) {
    return path.join(path.dirname(require.resolve(`${pkg}/package.json`)), file);
}

function embeddedAssets(fontaudioPath) {
    const nunito = (file) => packageFile('@fontsource-variable/nunito-sans', `files/${file}`);
    const modules = {
        'virtual:pentamor-fonts': () => {
            const base64 = (file) => JSON.stringify(fs.readFileSync(file).toString('base64'));
            return [
                `export const nunitoSansRoman = ${base64(nunito('nunito-sans-latin-full-normal.woff2'))};`,
                `export const nunitoSansItalic = ${base64(nunito('nunito-sans-latin-full-italic.woff2'))};`,
                `export const fontaudio = ${base64(fontaudioPath)};`,
            ].join('\n');
        },
        'virtual:pentamor-licence-texts': () => {
            const text = (file) => JSON.stringify(fs.readFileSync(file, 'utf8'));
            return [
                `export const nunitoLicense = ${text(packageFile('@fontsource-variable/nunito-sans', 'LICENSE'))};`,
                `export const svelteLicense = ${text(packageFile('svelte', 'LICENSE.md'))};`,
            ].join('\n');
        },
    };
    return {
        name: 'pentamor-embedded-assets',
        resolveId(id) { return Object.hasOwn(modules, id) ? '\0' + id : null; },
        load(id) { return id.startsWith('\0') && Object.hasOwn(modules, id.slice(1)) ? modules[id.slice(1)]() : null; },
    };
}

// The page's Vite configuration: the bundle goes to `outDir`, and the
// "fontaudio" face is read from `fontaudioPath` (made by build.mjs).
export function makeConfig({ outDir, fontaudioPath }) {
    return defineConfig({
        root: here,
        logLevel: 'warn',
        plugins: [
            embeddedAssets(fontaudioPath),
            svelte({
                compilerOptions: { css: 'injected' },
                emitCss: false,
                // Components read their endpoint properties once, when they are made, on purpose.
                onwarn(warning, handler) {
                    if (warning.code !== 'state_referenced_locally') handler(warning);
                },
            }),
        ],
        define: { 'process.env.NODE_ENV': JSON.stringify('production') },
        build: {
            // Beside the other generated files (build.mjs keeps the bundle in memory).
            outDir,
            emptyOutDir: false,
            copyPublicDir: false,
            target: 'es2022',
            minify: true,
            sourcemap: false,
            lib: {
                entry: path.join(here, 'main.js'),
                formats: ['es'],
                fileName: () => 'ui.js',
            },
        },
    });
}

export default makeConfig({
    outDir: path.join(repoRoot, 'out/ui-build/dist'),
    fontaudioPath: process.env.PENTAMOR_FONTAUDIO || path.join(repoRoot, 'out/ui-build/fontaudio.woff'),
});
