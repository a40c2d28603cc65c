// Links that would open a new window open outside it instead, with the
// desktop's default program; every other click is left to the page. In the
// top document only: a frame may not ask the program anything, and its links
// that would open a new window reach the window's own handling of new windows.
(() => {
  'use strict';
  if (window !== window.top) return;
  const opensOutside = /^(https?:\/\/|mailto:|tel:)/;
  const watchClicks = () => {
    if (!document.body) return;
    document.body.addEventListener('click', (click) => {
      const link = click.target instanceof Element ? click.target.closest('a') : null;
      if (!link) return;
      const address = link.href;
      if (typeof address !== 'string' || !address || !opensOutside.test(address) || link.target !== '_blank') return;
      click.preventDefault();
      window.kestrone.open(address).catch((reason) => console.error('kestrone: cannot open ' + address + ': ' + reason));
    });
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watchClicks);
  else watchClicks();
})();
