// Texts of the licence window. The SIL Open Font License and Svelte's licence
// are taken from the packages they come with, at build time.
import { nunitoLicense, svelteLicense } from 'virtual:pentamor-licence-texts';

const oflStart = nunitoLicense.indexOf('SIL OPEN FONT LICENSE');
const oflBody = nunitoLicense.slice(oflStart > 0 ? nunitoLicense.lastIndexOf('\n---', oflStart) + 1 : 0).trim();

/** The full text of the SIL Open Font License, version 1.1. */
export const openFontLicense = oflBody;

const mitBody = `Permission is hereby granted, free of charge, to any person obtaining a copy of this software and associated documentation files (the "Software"), to deal in the Software without restriction, including without limitation the rights to use, copy, modify, merge, publish, distribute, sublicense, and/or sell copies of the Software, and to permit persons to whom the Software is furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.`;

const rtBody = (name, years) => `${name}: realtime MIDI and audio input/output classes for C++.
Copyright (c) ${years} Gary P. Scavone

Permission is hereby granted, free of charge, to any person obtaining a copy of this software and associated documentation files (the "Software"), to deal in the Software without restriction, including without limitation the rights to use, copy, modify, merge, publish, distribute, sublicense, and/or sell copies of the Software, and to permit persons to whom the Software is furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all copies or substantial portions of the Software.

Any person wishing to distribute modifications to the Software is asked to send the modifications to the original developer so that they can be incorporated into the canonical version. This is, however, not a binding provision of this license.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.`;

export const endUserLicenseAgreement = `END-USER LICENCE AGREEMENT FOR HALVOREN PENTAMOR, VERSION 0.1

This agreement is between you and Halvoren ("we") about the Pentamor audio plug-in, version 0.1, with its editor and documentation (the "Product").

1. Licence. We grant you a non-exclusive, non-transferable licence to install and use the Product on computers that you own or control, for your own musical, professional or commercial work. Audio that you process with the Product belongs to you.

2. Restrictions. You may not sell, rent, lend or sublicense the Product, or distribute copies of it, except as the licences of the third-party components listed below allow for those components. You may not remove or alter the notices in the Product.

3. Pre-release. Version 0.1 is a beta release. It may contain faults, and we may change or withdraw it.

4. No warranty. The Product is provided "as is", without warranty of any kind, express or implied, including the warranties of merchantability, fitness for a particular purpose and non-infringement.

5. Limitation of liability. To the extent the law allows, we are not liable for any damages arising from the use of or the inability to use the Product, including lost data, lost profits or interruption of work.

6. Termination. This licence ends automatically if you breach it. On termination you must stop using the Product and delete every copy of it.

7. Third-party software. Parts of the Product are software and fonts of other makers, used under their own licences, which are reproduced below and take precedence for those parts.`;

/** The notices of other makers' software and fonts, in the order the window shows them. */
export const notices = [
    {
        title: 'Svelte (MIT License)',
        text: svelteLicense.replace(/\[([^\]]+)\]\(([^)]+)\)/g, '$1 ($2)').trim(),
    },
    {
        title: 'CLAP (MIT License)',
        text: `Copyright (c) 2021 Alexandre BIQUE\n\n${mitBody}`,
    },
    {
        title: 'VST SDK (MIT License)',
        text: `Copyright (c) 2025, Steinberg Media Technologies GmbH\n\n${mitBody}`,
    },
    {
        title: 'AudioUnitSDK (Apache License 2.0)',
        text: `Copyright (c) 2024 Apple Inc. All rights reserved.

Licensed under the Apache License, Version 2.0 (the "License"); you may not use this file except in compliance with the License. You may obtain a copy of the License at

    http://www.apache.org/licenses/LICENSE-2.0

Unless required by applicable law or agreed to in writing, software distributed under the License is distributed on an "AS IS" BASIS, WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied. See the License for the specific language governing permissions and limitations under the License.`,
    },
    {
        title: 'Nunito (SIL Open Font License)',
        text: `${nunitoLicense.slice(0, Math.max(0, oflStart > 0 ? nunitoLicense.lastIndexOf('\n---', oflStart) : 0)).trim()}

The editor embeds the Latin subset of the variable Nunito Sans font, roman and italic, as distributed in the @fontsource-variable/nunito-sans package.`,
    },
    {
        title: 'Fontaudio (SIL Open Font License)',
        text: `Copyright (c) 2020 Fefanto

This Font Software is licensed under the SIL Open Font License, Version 1.1, reproduced below.

The "fontaudio" face registered by this editor is a minimal font made under that family name when the editor is built (with fontTools); it holds none of the Fontaudio icon glyphs, and the editor draws no text with it.`,
        fullLicence: { title: 'SIL Open Font License, Version 1.1', text: oflBody },
    },
    {
        title: 'CHOC (ISC License)',
        text: `Copyright (C) 2022 Tracktion Corporation

Permission to use, copy, modify, and/or distribute this software for any purpose with or without fee is hereby granted, provided that the above copyright notice and this permission notice appear in all copies.

THE SOFTWARE IS PROVIDED "AS IS" AND THE AUTHOR DISCLAIMS ALL WARRANTIES WITH REGARD TO THIS SOFTWARE INCLUDING ALL IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS. IN NO EVENT SHALL THE AUTHOR BE LIABLE FOR ANY SPECIAL, DIRECT, INDIRECT, OR CONSEQUENTIAL DAMAGES OR ANY DAMAGES WHATSOEVER RESULTING FROM LOSS OF USE, DATA OR PROFITS, WHETHER IN AN ACTION OF CONTRACT, NEGLIGENCE OR OTHER TORTIOUS ACTION, ARISING OUT OF OR IN CONNECTION WITH THE USE OR PERFORMANCE OF THIS SOFTWARE.`,
    },
    {
        title: 'Microsoft WebView2Loader.dll (BSD 3-Clause License)',
        text: `Copyright (C) Microsoft Corporation. All rights reserved.

Redistribution and use in source and binary forms, with or without modification, are permitted provided that the following conditions are met:

* Redistributions of source code must retain the above copyright notice, this list of conditions and the following disclaimer.
* Redistributions in binary form must reproduce the above copyright notice, this list of conditions and the following disclaimer in the documentation and/or other materials provided with the distribution.
* The name of Microsoft Corporation, or the names of its contributors may not be used to endorse or promote products derived from this software without specific prior written permission.

THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS "AS IS" AND ANY EXPRESS OR IMPLIED WARRANTIES, INCLUDING, BUT NOT LIMITED TO, THE IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS FOR A PARTICULAR PURPOSE ARE DISCLAIMED. IN NO EVENT SHALL THE COPYRIGHT OWNER OR CONTRIBUTORS BE LIABLE FOR ANY DIRECT, INDIRECT, INCIDENTAL, SPECIAL, EXEMPLARY, OR CONSEQUENTIAL DAMAGES (INCLUDING, BUT NOT LIMITED TO, PROCUREMENT OF SUBSTITUTE GOODS OR SERVICES; LOSS OF USE, DATA, OR PROFITS; OR BUSINESS INTERRUPTION) HOWEVER CAUSED AND ON ANY THEORY OF LIABILITY, WHETHER IN CONTRACT, STRICT LIABILITY, OR TORT (INCLUDING NEGLIGENCE OR OTHERWISE) ARISING IN ANY WAY OUT OF THE USE OF THIS SOFTWARE, EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGE.`,
    },
    { title: 'RtMidi (MIT-style License)', text: rtBody('RtMidi', '2003-2023') },
    { title: 'RtAudio (MIT-style License)', text: rtBody('RtAudio', '2001-2023') },
    {
        title: 'minimp3 (CC0 1.0 Universal)',
        text: `To the extent possible under law, the author(s) of minimp3 have dedicated all copyright and related and neighboring rights to this software to the public domain worldwide. This software is distributed without any warranty.

See the Creative Commons CC0 Public Domain Dedication: http://creativecommons.org/publicdomain/zero/1.0/`,
    },
    {
        title: 'zlib (zlib License)',
        text: `Copyright (C) 1995-2024 Jean-loup Gailly and Mark Adler

This software is provided 'as-is', without any express or implied warranty. In no event will the authors be held liable for any damages arising from the use of this software.

Permission is granted to anyone to use this software for any purpose, including commercial applications, and to alter it and redistribute it freely, subject to the following restrictions:

1. The origin of this software must not be misrepresented; you must not claim that you wrote the original software. If you use this software in a product, an acknowledgment in the product documentation would be appreciated but is not required.
2. Altered source versions must be plainly marked as such, and must not be misrepresented as being the original software.
3. This notice may not be removed or altered from any source distribution.`,
    },
];
