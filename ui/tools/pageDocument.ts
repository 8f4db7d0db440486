// Puts the built document in its order: the style sheet link and the main
// module after the root element, both with an empty crossorigin attribute,
// and no preload links.
import type { Plugin } from 'vite';

export function pageDocumentOrder(extraModules: string[] = []): Plugin {
  return {
    name: 'zoq-page-document-order',
    enforce: 'post',
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        const tags: string[] = [];
        let out = html.replace(/\s*<link rel="modulepreload"[^>]*>/g, '');
        out = out.replace(/\s*<link rel="stylesheet"[^>]*>/g, (m) => {
          tags.push(m.trim().replace(/ crossorigin(="[^"]*")?/, '').replace(/>$/, ' crossorigin="">'));
          return '';
        });
        out = out.replace(/\s*<script type="module"[^>]*><\/script>/g, (m) => {
          tags.push(m.trim().replace(/ crossorigin(="[^"]*")?/, '').replace(/^<script /, '<script crossorigin="" '));
          return '';
        });
        const scripts = tags.filter((t) => t.startsWith('<script'));
        const links = tags.filter((t) => t.startsWith('<link'));
        const extra = extraModules.map((src) => `<script crossorigin="" type="module" src="${src}"></script>`);
        return out.replace('<div id="root"></div>', ['<div id="root"></div>', ...links, ...extra, ...scripts].join('\n    '));
      },
    },
  };
}
