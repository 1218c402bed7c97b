// Checks shared by the browser tests of the page.
import assert from 'node:assert/strict';

// Nothing may stick out to the side, and every visible column must have room.
export async function assertFits(page, what) {
  const m = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth, inner: window.innerWidth,
    wide: [...document.querySelectorAll('body *')].filter((e) => {
      const r = e.getBoundingClientRect();
      return r.width > 0 && r.right > window.innerWidth + 1 && getComputedStyle(e).position !== 'fixed' && !e.closest('.list-scroll, pre, .chunks, svg, .spend-table-wrap');
    }).map((e) => e.tagName + '.' + e.className + '#' + e.id).slice(0, 5),
  }));
  assert.ok(m.scroll <= m.inner, what + ': the page is ' + m.scroll + ' px wide in a ' + m.inner + ' px window');
  assert.deepEqual(m.wide, [], what + ': elements run off the right edge');
}
